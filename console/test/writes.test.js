// Every write and its outcome (store/writes.js, lib/outcome.js), against
// the stand-in of the daemon's keyed writes (support/keys.js, behind
// support/api-table.js), which is checked first to refuse what the daemon
// refuses. One clock for the whole file, run by the tests.
import assert from 'node:assert/strict'
import { beforeEach, mock, test } from 'node:test'

const { calls, daemon, routes, serve, json, lost, until } = await import('./support/api-table.js')
const { dropReply } = await import('./support/keys.js')

mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })

const { api, writes } = await import('../src/api.js')
const { askWait, newKey, nextStep, readOutcome } = await import('../src/lib/outcome.js')
const { resetRevisions } = await import('../src/lib/revision.js')
const { endedWords, send, WriteEnded } = await import('../src/store/writes.js')
const { notes } = await import('../src/store/notes.js')
const { say } = await import('../src/store/ui.js')

beforeEach(() => {
  serve({ 'GET /api/status': () => json({}) })
  daemon.restart('0000abcd')
  resetRevisions()
  notes.restart = null
})

/** Lets replies and the work they start run, without time passing. */
async function replies() {
  for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r))
}

/** Runs the clock in 250 ms steps until PROMISE settles; resolves (or rejects) as it does. */
async function settle(promise, what, limitMs = 40 * 60000) {
  let done = false
  promise.finally(() => (done = true)).catch(() => {})
  for (let passed = 0; !done; passed += 250) {
    assert.ok(passed < limitMs, `waited for ${what}`)
    await replies()
    mock.timers.tick(250)
  }
  return promise
}

/** A request straight to the stand-in, as a page or another device sends it. */
function ask(method, address, { key, body, headers = {} } = {}) {
  const h = new Headers(headers)
  if (key !== undefined) h.set('Idempotency-Key', key)
  if (body !== undefined) h.set('Content-Type', 'application/json')
  return fetch(address, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) })
}

test('the stand-in keeps keyed writes as the daemon does: refused keys, running, replayed, reused, forgotten', async () => {
  for (const bad of ['', 'x'.repeat(65), 'a b', 'a\x7fb']) {
    for (const [method, address] of [['POST', '/api/geo/delete'], ['GET', '/api/outcome']]) {
      const r = await ask(method, address, { key: bad, body: method === 'POST' ? { filename: 'a' } : undefined })
      assert.equal(r.status, 400, JSON.stringify(bad))
      assert.equal((await r.json()).error, 'bad_idempotency_key')
    }
  }
  assert.equal((await (await ask('GET', '/api/outcome')).json()).error, 'bad_idempotency_key', 'no key at all')
  assert.equal(calls.filter((c) => c.route === 'POST /api/geo/delete').length, 4)
  let runs = 0
  let finish
  routes['POST /api/geo/delete'] = () => new Promise((r) => (finish = () => (runs++, r(json({ success: true }, 200, { ETag: '"0000abcd.7"' })))))
  const key = 'k'.repeat(64)
  const first = ask('POST', '/api/geo/delete', { key, body: { filename: 'a' } })
  await until(() => finish)
  assert.deepEqual(await (await ask('GET', '/api/outcome', { key })).json(), { state: 'running' })
  assert.equal((await ask('POST', '/api/geo/delete', { key, body: { filename: 'a' } })).status, 409)
  assert.equal((await ask('POST', '/api/geo/delete', { key, body: { filename: 'b' } })).status, 422, 'another body')
  finish()
  assert.equal((await first).status, 200)
  const again = await ask('POST', '/api/geo/delete', { key, body: { filename: 'a' } })
  assert.deepEqual([again.status, again.headers.get('Idempotency-Replayed'), again.headers.get('ETag')], [200, 'true', '"0000abcd.7"'])
  assert.equal(runs, 1, 'run once')
  assert.equal((await ask('POST', '/api/geo/update', { key, body: { files: ['a'] } })).status, 422, 'another path')
  const outcome = await (await ask('GET', '/api/outcome', { key })).json()
  assert.deepEqual(outcome, {
    body: '{"success":true}',
    body_kept: true,
    content_type: 'application/json',
    headers: { ETag: '"0000abcd.7"', 'X-Zarn-Revision': '0000abcd.1' },
    state: 'done',
    status: 200,
  })
  daemon.restart('0000beef')
  const forgotten = await ask('GET', '/api/outcome', { key })
  assert.deepEqual(await forgotten.json(), { state: 'unknown' })
  assert.equal(forgotten.headers.get('X-Zarn-Revision'), '0000beef.1', 'the new run tag says why')
})

test('what the outcome route says, and what the page does next', () => {
  const done = (o) => readOutcome({ ok: true, json: { state: 'done', ...o } })
  const kept = done({ status: 422, body: '{"message":"no"}', body_kept: true, content_type: 'application/json', headers: { ETag: '"0000abcd.4"' } })
  assert.deepEqual(kept.reply, { ok: false, status: 422, contentType: 'application/json', text: '{"message":"no"}', json: { message: 'no' }, revision: null, etag: { run: '0000abcd', n: 4 } })
  // too long to keep: the status says it all
  const long = done({ status: 200, body: '{"message":"结果过长，未保留","success":true}', body_kept: false, content_type: 'application/json', headers: {} })
  assert.deepEqual([long.reply.ok, long.reply.text, long.reply.json], [true, '', undefined])
  for (const bad of [{ ok: false, json: { state: 'done' } }, { ok: true, json: { state: 'done', status: 200 } }, { ok: true, json: { state: 'maybe' } }, { ok: true, json: [] }]) {
    assert.equal(readOutcome(bad), null, JSON.stringify(bad))
  }
  const cases = [
    // outcome state, run of the read, run when sent, next step
    ['done', 'b', 'a', 'done'],
    ['running', 'a', 'a', 'wait'],
    ['unknown', 'a', 'a', 'send'],
    ['unknown', 'b', 'a', 'restarted'],
    ['unknown', 'b', null, 'send'],
    ['unknown', null, 'a', 'send'],
  ]
  for (const [state, run, sentRun, want] of cases) assert.equal(nextStep({ state }, run, sentRun), want, `${state} ${run} ${sentRun}`)
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 20].map(askWait), [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000])
  const keys = new Set(Array.from({ length: 50 }, newKey))
  assert.equal(keys.size, 50)
  for (const k of keys) assert.match(k, /^[A-Za-z0-9_-]{22}$/)
})

test('every write goes with a fresh key; the reads with none', async () => {
  routes['POST /api/proxy-groups/select'] = () => json({ status: 'success' })
  routes['POST /api/auth/logout'] = () => json({ success: true })
  await send(writes.selectProxy('Proxy', 'HK'))
  await send(writes.selectProxy('Proxy', 'HK'))
  await send(writes.logout())
  await api.status()
  const [a, b, c, read] = calls
  assert.ok(a.key && b.key && c.key && new Set([a.key, b.key, c.key]).size === 3, JSON.stringify(calls))
  assert.equal(read.key, null)
})

test('a lost write is settled by what the router kept, sent again when it never got it, and ends when it cannot be known', async () => {
  const reply = () => json({ message: '已成功切换', status: 'success' }, 200, { ETag: '"0000abcd.9"' })
  const cases = [
    // name, the select route's answers one after another, how the write ends, how the daemon met its keyed sends
    ['the reply came', [reply], 200, ['ran']],
    ['kept, its reply lost', [() => dropReply(reply())], 200, ['ran']],
    ['never arrived, then sent again', [lost, reply], 200, ['never arrived', 'ran']],
    ['running for a while, then kept', [() => new Promise((r) => setTimeout(() => r(dropReply(reply())), 5000))], 200, ['ran']],
    ['sent again while a lost one still runs under its key', 'second', 200, ['never arrived', 'ran', 'running']],
    ['the daemon started again before it arrived', [() => (daemon.restart('0000beef'), lost())], 'restarted', ['never arrived']],
    ['never reaches the router', [lost], 'unsent', null],
    ['keeps running', [() => new Promise(() => {})], 'running', ['ran']],
    ['its token refused meanwhile', 'refused', 'refused', null],
  ]
  for (let [name, answers, ends, history] of cases) {
    serve({ 'GET /api/status': () => json({}) })
    daemon.restart('0000abcd')
    notes.restart = null
    await api.status() // the run in force
    if (answers === 'refused') {
      routes['GET /api/outcome'] = () => json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效' }, 401)
      answers = [() => dropReply(reply())]
    }
    const left = answers === 'second' ? null : [...answers]
    let tries = 0
    routes['POST /api/proxy-groups/select'] = () => {
      tries++
      // a lost send that reaches the router late, after the page sent it again
      if (answers === 'second') return tries === 1 ? lost() : new Promise((r) => setTimeout(() => r(reply()), tries === 2 ? 3000 : 0))
      return (left.length > 1 ? left.shift() : left[0])()
    }
    if (answers === 'second') {
      // the outcome route says "unknown" once (the first send never arrived); the one sent again meets a second under its key
      const sent = () => calls.find((c) => c.route === 'POST /api/proxy-groups/select')
      const second = () => ask('POST', '/api/proxy-groups/select', { key: sent().key, body: { group: 'Proxy', name: 'HK' } })
      routes['GET /api/outcome'] = () => {
        delete routes['GET /api/outcome']
        second()
        return json({ state: 'unknown' }, 200, { 'X-Zarn-Revision': '0000abcd.1' })
      }
    }
    const sending = send(writes.selectProxy('Proxy', 'HK'))
    let got
    try {
      got = await settle(sending, name)
    } catch (err) {
      got = err
    }
    const selects = calls.filter((c) => c.route === 'POST /api/proxy-groups/select')
    assert.equal(new Set(selects.map((c) => c.key)).size, 1, `${name}: one key`)
    if (['unsent', 'running', 'refused'].includes(ends)) assert.ok(calls.filter((c) => c.route === 'GET /api/outcome').length >= 7, `${name}: asked 1, 2, 4 … 30 s apart`)
    if (typeof ends === 'number') {
      assert.equal(got.status, ends, name)
      assert.equal(got.json.message, '已成功切换', name)
      assert.deepEqual(got.etag, { run: '0000abcd', n: 9 }, `${name}: the reply as it came`)
    } else {
      assert.ok(got instanceof WriteEnded, `${name}: ${got}`)
      assert.equal(got.ended, ends, name)
    }
    if (history) assert.deepEqual(daemon.history(selects[0].key), history, name)
    if (ends === 'restarted') {
      assert.equal(selects.length, 1, `${name}: not sent again`)
      assert.match(say(notes.restart), /^路由器上的助手已重新启动/)
    } else assert.equal(notes.restart, null, name)
    if (name === 'the reply came') assert.equal(calls.filter((c) => c.route === 'GET /api/outcome').length, 0, 'nothing asked')
  }
})

test('what the page says of work that ended without an outcome', () => {
  const work = { key: 'work.geoUpdate', params: { name: 'geoip.dat' } }
  const cases = [
    ['restarted', '「下载 geoip.dat」随路由器上助手的重启中止'],
    ['unreachable', '不知道「下载 geoip.dat」是否已完成：无法连接到路由器'],
    ['running', '不知道「下载 geoip.dat」是否已完成：路由器一直说它仍在进行'],
    ['unsent', '不知道「下载 geoip.dat」是否已完成：路由器没有收到它，再次发送也没送到'],
    ['refused', '不知道「下载 geoip.dat」是否已完成：路由器拒绝了本页的令牌'],
  ]
  for (const [how, text] of cases) assert.equal(say(endedWords(new WriteEnded(how), work)), text, how)
  assert.equal(endedWords(new Error('boom'), work), 'boom')
})
