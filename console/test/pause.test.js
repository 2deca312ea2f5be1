import assert from 'node:assert/strict'
import test from 'node:test'
import { pause } from '../src/lib/pause.js'

test('a pause resolves once its time has passed, not before', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] })
  const cases = [0, 1, 400, 2500]
  for (const ms of cases) {
    let done = false
    const waiting = pause(ms).then(() => (done = true))
    if (ms > 0) {
      t.mock.timers.tick(ms - 1)
      await Promise.resolve()
      assert.equal(done, false, `${ms} ms: not yet`)
    }
    t.mock.timers.tick(ms === 0 ? 0 : 1)
    await waiting
    assert.equal(done, true, `${ms} ms`)
  }
})
