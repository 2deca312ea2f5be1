import assert from 'node:assert/strict'
import test from 'node:test'
import {
  ERR_FAILED,
  ERR_NO_WORKERS,
  ERR_SHAPE,
  ERR_TIME,
  passReport,
  returnedRules,
  rowsFromRules,
  runScript,
  SCRIPT_TEMPLATE,
  START_LIMIT_MS,
  scriptEnabled,
  scriptText,
  WORKER_SOURCE,
} from '../src/lib/rule-script.js'
import { rulesToSave } from '../src/lib/rules.js'

/** Everything the worker's program, run in this process, posts for one message. */
function workerPosts(script, config) {
  const posted = []
  const self = { postMessage: (m) => posted.push(structuredClone(m)) }
  new Function('self', WORKER_SOURCE)(self)
  self.onmessage({ data: { script, config } })
  return posted
}

/** Its answer: what it posts after saying the script started (when it got that far). */
function workerAnswer(script, config) {
  const posted = workerPosts(script, config)
  if (posted.length === 2) assert.deepEqual(posted[0], { started: true })
  else assert.equal(posted.length, 1)
  return posted.at(-1)
}

test('the worker program runs main(config) and reports what it gave', () => {
  const rules = ['DOMAIN-SUFFIX,a.com,Proxy', 'GEOIP,CN,DIRECT', 'DOMAIN-SUFFIX,a.com,Proxy']
  assert.deepEqual(workerAnswer(SCRIPT_TEMPLATE, { rules }), {
    ok: true,
    result: { rules: ['DOMAIN-SUFFIX,a.com,Proxy', 'GEOIP,CN,DIRECT'] },
  })
  assert.deepEqual(workerAnswer(SCRIPT_TEMPLATE, {}), { ok: true, result: { rules: [] } })
  const cases = [
    ['function main(c) { throw new Error("bad rule") }', 'bad rule'],
    ['function main(c) { throw "plain text" }', 'plain text'],
    ['function main(c) {', /./], // a syntax error names itself
    ['var x = 1', /main is not defined/],
    ['function main(c) { return { rules: [], f() {} } }', /could not be cloned/],
  ]
  for (const [script, want] of cases) {
    const answer = workerAnswer(script, { rules: [] })
    assert.equal(answer.ok, false, script)
    if (typeof want === 'string') assert.equal(answer.error, want, script)
    else assert.match(answer.error, want, script)
  }
})

/** Stand-ins for the browser's Worker, Blob, URL and timers. */
function browser({ answer } = {}) {
  const log = { terminated: 0, revoked: [], timers: [], workers: [] }
  class Worker {
    constructor(address) {
      this.address = address
      log.workers.push(this)
    }
    postMessage(data) {
      this.sent = data
      if (answer) queueMicrotask(() => answer(this, data))
    }
    terminate() {
      log.terminated++
    }
  }
  const env = {
    Worker,
    Blob: class {
      constructor(parts) {
        this.text = parts.join('')
      }
    },
    URL: {
      createObjectURL: (blob) => (blob.text === WORKER_SOURCE ? 'blob:worker-1' : 'blob:other'),
      revokeObjectURL: (address) => log.revoked.push(address),
    },
    setTimeout: (fn, ms) => log.timers.push({ fn, ms }) && log.timers.length,
    clearTimeout: () => {},
  }
  return { env, log }
}

/** A worker stand-in's answer: every message the real program posts, in order. */
function programAnswers(w, data) {
  for (const m of workerPosts(data.script, data.config)) w.onmessage({ data: m })
}

test('a run ends with the first of answer, error event and time limit, and frees the worker', async () => {
  const reply = browser({ answer: programAnswers })
  const ok = await runScript(SCRIPT_TEMPLATE, { rules: ['GEOIP,CN,DIRECT'] }, reply.env)
  assert.deepEqual(ok, { ok: true, result: { rules: ['GEOIP,CN,DIRECT'] } })
  assert.equal(reply.log.workers[0].address, 'blob:worker-1')
  assert.deepEqual([reply.log.terminated, reply.log.revoked], [1, ['blob:worker-1']])
  // the start limit, then the script's own second from the moment it started
  assert.deepEqual(reply.log.timers.map((x) => x.ms), [START_LIMIT_MS, 1000])

  const cases = [
    ['error event with a message', (w) => w.onerror({ message: 'Uncaught RangeError', preventDefault() {} }), 'Uncaught RangeError'],
    ['error event without one', (w) => w.onerror({}), ERR_FAILED],
    ['failure message without an error', (w) => w.onmessage({ data: { ok: false } }), ERR_FAILED],
    ['a message that is no answer', (w) => w.onmessage({ data: null }), ERR_FAILED],
  ]
  for (const [name, answer, error] of cases) {
    const b = browser({ answer })
    assert.deepEqual(await runScript('x', {}, b.env), { ok: false, error }, name)
    assert.deepEqual([b.log.terminated, b.log.revoked], [1, ['blob:worker-1']], name)
  }

  // A script that never answers: the limit, counted from its start, stops
  // it; the script saying it started again puts nothing off; a late answer
  // changes nothing.
  const stuck = browser()
  const run = runScript('while (1) {}', {}, stuck.env)
  stuck.log.workers[0].onmessage({ data: { started: true } })
  stuck.log.workers[0].onmessage({ data: { started: true } })
  assert.deepEqual(stuck.log.timers.map((x) => x.ms), [START_LIMIT_MS, 1000])
  stuck.log.timers[1].fn()
  assert.deepEqual(await run, { ok: false, error: ERR_TIME })
  stuck.log.workers[0].onmessage({ data: { ok: true, result: { rules: [] } } })
  assert.deepEqual([stuck.log.terminated, stuck.log.revoked], [1, ['blob:worker-1']])

  // A worker slow to start (a busy phone) is not the script running long:
  // the second is not running yet, and one that never starts fails the run.
  const slow = browser()
  const late = runScript(SCRIPT_TEMPLATE, { rules: [] }, slow.env)
  assert.deepEqual(slow.log.timers.map((x) => x.ms), [START_LIMIT_MS])
  slow.log.timers[0].fn()
  assert.deepEqual(await late, { ok: false, error: ERR_FAILED })
  assert.deepEqual([slow.log.terminated, slow.log.revoked], [1, ['blob:worker-1']])
})

test('a browser without workers or blobs refuses the run', async () => {
  for (const drop of ['Worker', 'Blob', 'URL']) {
    const { env } = browser()
    delete env[drop]
    assert.deepEqual(await runScript('x', {}, env), { ok: false, error: ERR_NO_WORKERS }, drop)
  }
  const { env, log } = browser()
  env.Worker = class {
    constructor() {
      throw new Error('Access to the script at blob: is denied')
    }
  }
  assert.deepEqual(await runScript('x', {}, env), { ok: false, error: 'Access to the script at blob: is denied' })
  assert.deepEqual(log.revoked, ['blob:worker-1'])

  // A config the browser cannot send to the worker: a failure, not a throw.
  const cloning = browser()
  cloning.env.Worker.prototype.postMessage = () => {
    throw new Error('could not be cloned')
  }
  assert.deepEqual(await runScript('x', { rules: [() => 1] }, cloning.env), { ok: false, error: 'could not be cloned' })
  assert.deepEqual([cloning.log.terminated, cloning.log.revoked], [1, ['blob:worker-1']])
})

test('only {rules: [text, …]} counts as a result', () => {
  assert.deepEqual(returnedRules({ rules: ['a,b'], other: 1 }), ['a,b'])
  assert.deepEqual(returnedRules({ rules: [] }), [])
  for (const bad of [null, undefined, 'x', 5, [], [['a']], {}, { rules: 'a,b' }, { rules: ['a', 5] }, { rules: [null] }]) {
    assert.equal(returnedRules(bad), null, JSON.stringify(bad))
  }
  assert.equal(ERR_SHAPE, 'main(config) must return a config object with string rules[]')
})

test('the output panel after a pass', () => {
  assert.equal(
    passReport(3, ['DOMAIN-SUFFIX,a.com,Proxy', 'GEOIP,CN,DIRECT']),
    '[OK] main(config)\ninput: 3\noutput: 2\nfirst: DOMAIN-SUFFIX,a.com,Proxy\nlast: GEOIP,CN,DIRECT',
  )
  assert.equal(passReport(0, []), '[OK] main(config)\ninput: 0\noutput: 0\nfirst: -\nlast: -')
})

test('returned rules become prepend rows when they have two parts or more', () => {
  assert.deepEqual(rowsFromRules(['no-comma', 'MATCH,DIRECT', 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve', ',x,', '']), [
    { type: 'MATCH', payload: '', policy: 'DIRECT' },
    { type: 'IP-CIDR', payload: '10.0.0.0/8', policy: 'DIRECT', options: ['no-resolve'] },
    { type: 'DOMAIN-SUFFIX', payload: 'x', policy: 'Proxy' },
  ])
  assert.deepEqual(rowsFromRules(['plain', 'text']), [])
  // a type in any case is the core's type; the row saves it as the script wrote it
  const rules = ['match,DIRECT', 'domain-suffix,a.example,Proxy', 'ip-cidr,10.0.0.0/8,DIRECT,no-resolve']
  const rows = rowsFromRules(rules)
  assert.deepEqual(rows.map((r) => [r.type, r.payload, r.policy]), [
    ['MATCH', '', 'DIRECT'],
    ['DOMAIN-SUFFIX', 'a.example', 'Proxy'],
    ['IP-CIDR', '10.0.0.0/8', 'DIRECT'],
  ])
  assert.deepEqual(rulesToSave(rows), rules)
})

test('the stored script and its switch', () => {
  for (const [stored, on] of [[null, true], ['true', true], ['', true], ['false', false], ['FALSE', true]]) {
    assert.equal(scriptEnabled(stored), on, String(stored))
  }
  assert.equal(scriptText(null), SCRIPT_TEMPLATE)
  assert.equal(scriptText(''), SCRIPT_TEMPLATE)
  assert.equal(scriptText('function main(c) { return c }'), 'function main(c) { return c }')
  assert.equal(SCRIPT_TEMPLATE.split('\n').length, 5)
})
