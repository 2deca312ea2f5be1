// The README's account of the console names only what the console does.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import test from 'node:test'

const read = (path) => readFileSync(new URL(path, import.meta.url), 'utf8')

/** The README's account of the console, on one line. */
function consolePart() {
  const readme = read('../../README.md').replace(/\s+/g, ' ')
  return readme.slice(readme.indexOf('browser console built in'), readme.indexOf('desktop screen'))
}

test('the node tab the README describes offers what the page can call', () => {
  const nodeTab = /the node list \(([^)]*)\)/.exec(consolePart())
  assert.ok(nodeTab, 'the README describes the node tab')
  // what the tab offers: the list before any note after a ";"
  const offers = nodeTab[1].split(';')[0]
  const importCall = /['"`]\/api\/nodes['"`]/.test(read('../src/api.js'))
  assert.ok(importCall || !/import/i.test(offers), `the page has no node import, the README offers one: ${offers}`)
})

test('the gateway tab and the routing modes stand where the README says', () => {
  const part = consolePart()
  const gateway = /the gateway proxy \((.*?)\), the node list/.exec(part)
  assert.ok(gateway, 'the README describes the gateway tab')
  const tab = read('../src/tabs/ProxyTab.vue')
  const above = read('../src/components/HeroCards.vue')
  const app = read('../src/App.vue')
  // the routing-mode cards: above the tab bar, outside every tab
  assert.ok(/switchRoutingMode/.test(above) && !/switchRoutingMode|routing_mode/.test(tab))
  assert.ok(app.indexOf('<HeroCards') >= 0 && app.indexOf('<HeroCards') < app.indexOf('<TabBar'))
  assert.ok(!/routing/i.test(gateway[1]), `the gateway tab has no routing mode: ${gateway[1]}`)
  assert.match(part, /routing-mode cards \([^)]*\) above the tab bar on every tab/)
  // what the gateway tab holds
  const holds = [
    ['run mode', /pickTunMode/],
    ['start-at-boot', /'autostart'/],
    ['LAN port', /setLanPort/],
    ['IPv6', /enable_ipv6/],
  ]
  for (const [words, code] of holds) {
    assert.ok(code.test(tab), `the tab holds no ${words}`)
    assert.ok(gateway[1].includes(words), `the README names the ${words}: ${gateway[1]}`)
  }
})
