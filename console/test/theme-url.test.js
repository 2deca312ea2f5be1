import assert from 'node:assert/strict'
import test from 'node:test'
import { backgroundFor, darkFlag, startsDark } from '../src/lib/theme.js'
import { webAddress } from '../src/lib/url.js'

test('the theme at start', () => {
  const cases = [
    // query, stored, browser prefers light → dark?
    ['dark=1', 'light', true, true],
    ['dark=0', null, false, false],
    ['dark=', null, false, false],
    ['dark=1&theme=light', null, true, true],
    ['theme=light', 'dark', false, false],
    ['theme=blue', 'light', true, true],
    ['', 'light', false, false],
    ['', 'dark', true, true],
    ['', 'sepia', true, true],
    ['', null, true, false],
    ['', null, false, true],
  ]
  for (const [query, stored, prefersLight, want] of cases) {
    assert.equal(startsDark(new URLSearchParams(query), stored, prefersLight), want, `${query} ${stored} ${prefersLight}`)
  }
})

test('theme messages and background colours', () => {
  for (const v of [true, 1, '1', 'true']) assert.equal(darkFlag(v), true)
  for (const v of [false, 0, '0', 'false', undefined, null, 'yes']) assert.equal(darkFlag(v), false)
  const isColour = (c) => /^#[0-9a-f]{3,6}$/i.test(c)
  assert.equal(backgroundFor(true, '#123', isColour), '#123')
  assert.equal(backgroundFor(true, 'red;background:url(x)', isColour), '#1c1c1e')
  assert.equal(backgroundFor(false, '', isColour), '#f2f2f7')
  assert.equal(backgroundFor(false, 42, isColour), '#f2f2f7')
})

test('panel addresses are used only when they are web addresses', () => {
  const cases = [
    ['https://panel.example/', 'https://panel.example/'],
    ['http://panel.example/a?b=1', 'http://panel.example/a?b=1'],
    [' https://panel.example ', 'https://panel.example/'],
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['\tjavascript:alert(1)', ''],
    ['data:text/html,x', ''],
    ['//evil.example', ''],
    ['/relative', ''],
    ['ftp://x', ''],
    ['', ''],
    [null, ''],
  ]
  for (const [v, want] of cases) assert.equal(webAddress(v), want, String(v))
})
