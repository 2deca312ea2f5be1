import assert from 'node:assert/strict'
import test from 'node:test'
import { retrier, retryWait } from '../src/lib/retry.js'

test('the waits double from 2 s and stop growing at 30 s', () => {
  const cases = [
    [1, 2000],
    [2, 4000],
    [3, 8000],
    [4, 16000],
    [5, 30000],
    [6, 30000],
    [1000, 30000],
    [0, 2000],
    [NaN, 2000],
  ]
  for (const [failures, ms] of cases) assert.equal(retryWait(failures), ms, `after ${failures}`)
})

/** A retrier whose waits are recorded and whose reads answer from ANSWERS in turn. */
function scripted(answers, stopped = () => false) {
  const waits = []
  let reads = 0
  const again = retrier(async () => answers[reads++] ?? false, {
    wait: async (ms) => waits.push(ms),
    stopped,
  })
  return { again, waits, reads: () => reads }
}

test('tries until a read works, waiting longer each time', async () => {
  const r = scripted([false, false, false, true])
  assert.equal(await r.again(), true)
  assert.deepEqual(r.waits, [2000, 4000, 8000, 16000])
  assert.equal(r.reads(), 4)
})

test('one run at a time; a new run after the last one ended', async () => {
  const r = scripted([false, true, true])
  const [a, b] = [r.again(), r.again()]
  assert.equal(a, b, 'a second call joins the run')
  assert.equal(await a, true)
  assert.equal(r.reads(), 2)
  assert.equal(await r.again(), true)
  assert.deepEqual(r.waits, [2000, 4000, 2000], 'a new run starts from the first wait')
})

test('gives up when told to: before a read, and after a failed one', async () => {
  let stop = true
  const r = scripted([false, false], () => stop)
  assert.equal(await r.again(), false)
  assert.equal(r.reads(), 0, 'told before the first read')
  stop = false
  const s = scripted([false, true], () => s && s.reads() === 1)
  assert.equal(await s.again(), false)
  assert.equal(s.reads(), 1)
})
