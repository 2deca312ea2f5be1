// Page start: the status and the settings are read side by side, so a
// settings read that hangs never holds the dashboard back; the settings
// views say the record is being read until it arrives.
import assert from 'node:assert/strict'
import { test } from 'node:test'

globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '?token=tok', pathname: '/' },
  history: { state: null, replaceState() {} },
  addEventListener() {},
  matchMedia: () => ({ matches: false, addEventListener() {} }),
}

const { defaultSettings } = await import('../src/lib/settings.js')

const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const started = []
let releaseSettings
let failSettings = false
const settingsHeld = new Promise((resolve) => {
  releaseSettings = resolve
})

globalThis.fetch = async (address, init) => {
  started.push(`${init.method} ${address}`)
  if (address === '/api/settings') {
    await settingsHeld
    return failSettings ? new Response('busy', { status: 500 }) : json({ ...defaultSettings(), routing_mode: 'global' })
  }
  if (address === '/api/status') return json({ core: { installed: true }, auth: { logged_in: false } })
  if (address === '/api/core/progress') return json({ percent: 0, message: '', status: 'idle' })
  return new Response('404 Not Found', { status: 404 })
}

const { state } = await import('../src/store/state.js')
// the theme is applied to a document (set once Vue has loaded: it looks for a real one)
globalThis.document = {
  documentElement: { lang: '', classList: { toggle() {} }, setAttribute() {}, style: { setProperty() {} } },
  body: { style: {} },
  visibilityState: 'visible',
  addEventListener() {},
}
const { startPage } = await import('../src/store/start.js')

const until = async (cond, what) => {
  const limit = Date.now() + 10000
  while (!cond()) {
    assert.ok(Date.now() < limit, `waited for ${what}`)
    await new Promise((r) => setTimeout(r, 5))
  }
}

test('the status answers while the settings read hangs: the page is up, its settings views reading', async () => {
  const start = startPage()
  await until(() => state.booted, 'the status read')
  assert.deepEqual(started.slice(0, 2).sort(), ['GET /api/settings', 'GET /api/status'], 'both went out at once')
  assert.equal(state.settingsRead, false)
  assert.equal(state.settingsReading, true)
  assert.equal(state.settingsFailed, false, 'nothing failed yet: the views say the record is being read')
  releaseSettings()
  await start
  assert.equal(state.settingsRead, true)
  assert.equal(state.settings.routing_mode, 'global')
  assert.equal(state.settingsFailed, false)
})

test('a failed settings read is said as such', async () => {
  const { loadSettings } = await import('../src/store/settings.js')
  failSettings = true
  state.settingsRead = false
  assert.equal(await loadSettings(), false)
  assert.deepEqual([state.settingsRead, state.settingsReading, state.settingsFailed], [false, false, true])
  state.tokenRefused = true // no read again by itself after the test
})
