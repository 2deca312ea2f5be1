// A start followed to facts: the status's "starting" over and the records
// read after it saying what the core does; a lost read never ends it.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { followStep, switchedElsewhere } from '../src/lib/follow.js'

const UP = { starting: false, running: true }
const DOWN = { starting: false, running: false }
const STARTING = { starting: true, running: false }

test('one step of a follow', () => {
  const cases = [
    // name, status, proxy on, came up, late, step
    ['still starting', STARTING, true, false, false, 'wait'],
    ['the status read lost', null, null, false, false, 'wait'],
    ['the status read, the settings read lost', DOWN, null, false, false, 'wait'],
    ['the core runs with the proxy on', UP, true, false, false, 'started'],
    ['start over, the proxy on, no core yet: no outcome stored', DOWN, true, false, false, 'wait'],
    ['the proxy off, the core never came up', DOWN, false, false, false, 'failed'],
    ['the proxy off while the core that came up is stopped', UP, false, true, false, 'offElsewhere'],
    ['the proxy off after the core came up', DOWN, false, true, false, 'offElsewhere'],
    ['the limit passed while starting', STARTING, true, false, true, 'unknown'],
    ['the limit passed with reads lost', null, null, false, true, 'unknown'],
    ['the limit passed with the proxy on and no core', DOWN, true, false, true, 'unknown'],
    ['the limit passed as the core runs', UP, true, false, true, 'started'],
    ['the limit passed as the proxy went off', DOWN, false, false, true, 'failed'],
  ]
  for (const [name, status, proxyOn, cameUp, late, step] of cases) {
    assert.equal(followStep({ status, proxyOn, cameUp, late }), step, name)
  }
})

test('a switch changed elsewhere', () => {
  assert.equal(switchedElsewhere(true, false), true)
  assert.equal(switchedElsewhere(false, true), true)
  assert.equal(switchedElsewhere(true, true), false)
  assert.equal(switchedElsewhere(undefined, true), false, 'nothing shown before')
})
