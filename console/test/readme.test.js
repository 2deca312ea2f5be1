// The README's account of the console names only what the console does.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import test from 'node:test'

const read = (path) => readFileSync(new URL(path, import.meta.url), 'utf8')

test('the node tab the README describes offers what the page can call', () => {
  const readme = read('../../README.md').replace(/\s+/g, ' ')
  const part = readme.slice(readme.indexOf('browser console built in'), readme.indexOf('desktop screen'))
  const nodeTab = /the node list \(([^)]*)\)/.exec(part)
  assert.ok(nodeTab, 'the README describes the node tab')
  // what the tab offers: the list before any note after a ";"
  const offers = nodeTab[1].split(';')[0]
  const importCall = /['"`]\/api\/nodes['"`]/.test(read('../src/api.js'))
  assert.ok(importCall || !/import/i.test(offers), `the page has no node import, the README offers one: ${offers}`)
})
