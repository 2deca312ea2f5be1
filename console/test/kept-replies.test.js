// A save whose reply is lost, against test/support/settings-daemon.js,
// which keeps keyed writes as the daemon does: the reply the daemon kept
// settles it as one that came, one it never got goes again with its key,
// one a restart of the daemon took goes again on its old record (its 412
// builds it again on the new one), and without an outcome within its limit
// the changes stay marked and the page says why. One clock for the whole
// file, run by the tests (a timer of one test's clock must never meet
// another's).
import assert from 'node:assert/strict'
import { beforeEach, mock, test } from 'node:test'
import { dropReply } from './support/keys.js'
import { calls, daemon, freshPage, json, keyed, OWNER, posts, restartDaemon, router, withChange } from './support/settings-daemon.js'

mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })
// (the page's language is set on its document)
globalThis.document = { documentElement: {} }

const { state } = await import('../src/store/state.js')
const { SAVE_LIMIT_MS } = await import('../src/api.js')
const { etagOf } = await import('../src/lib/revision.js')
const { flipSwitch, setNetSwitch } = await import('../src/store/proxy.js')
const { hasUnsaved, knownRevision, loadSettings } = await import('../src/store/settings.js')
const { notes } = await import('../src/store/notes.js')
const { say, setLocale } = await import('../src/store/ui.js')
const { syncSubscription } = await import('../src/store/groups.js')

beforeEach(freshPage)

const lostConnection = () => Promise.reject(new TypeError('Failed to fetch'))

/** Runs the clock in 250 ms steps until DONE() holds, letting replies arrive in between. */
async function runClock(done, what, limitMs = 20 * 60000) {
  for (let passed = 0; !done(); passed += 250) {
    assert.ok(passed < limitMs, `waited for ${what}`)
    await replies()
    mock.timers.tick(250)
  }
}

/** Lets the replies and the work they start run, without time passing. */
async function replies() {
  for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r))
}

/** Runs the clock until PROMISE settles; resolves to its value. */
async function settle(promise, what) {
  let done = false
  promise.finally(() => (done = true)).catch(() => {})
  await runClock(() => done, what)
  return promise
}

const saveCalls = () => calls.filter((c) => c.method === 'POST' && c.address === '/api/settings')

const outcomeReads = () => calls.filter((c) => c.address === '/api/outcome').length

/**
 * The daemon takes the save, but its reply is lost on its way back: it
 * answers once READS outcome reads have said it still runs (its start).
 */
function takenReplyLost(reads) {
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    router.starting = true
    const asked = outcomeReads()
    return new Promise((resolve) => {
      const answer = () => {
        if (outcomeReads() - asked < reads) return void setImmediate(answer)
        router.starting = false
        resolve(dropReply(daemon('POST', '/api/settings', call.body, call.ifMatch)))
      }
      answer()
    })
  }
}

test('a lost reply is settled by the reply the router kept, taken as one that came; one it never got goes again with its key', async () => {
  const cases = [
    // name, what the daemon does (kept after N outcome reads, or the request never arrived), the start fails,
    // switch after, failure, passing line, how the daemon met the keyed saves
    ['the start fails', 2, true, false, '核心转发端口 7892 未能监听', null, ['ran']],
    ['the start succeeds', 2, false, true, '', '代理服务已成功启动！', ['ran']],
    ['the answer was ready at the first read', 0, false, true, '', '代理服务已成功启动！', ['ran']],
    ['the save never reached the daemon', 'never', false, true, '', '代理服务已成功启动！', ['never arrived', 'ran']],
  ]
  for (const [name, taken, fails, proxyAfter, failure, toast, history] of cases) {
    freshPage()
    router.saved = { ...OWNER, proxy_enabled: false }
    await settle(loadSettings(), 'the record read')
    router.startFails = fails
    if (taken === 'never') {
      router.answer['POST /api/settings'] = () => {
        delete router.answer['POST /api/settings']
        return lostConnection()
      }
    } else takenReplyLost(taken)
    const flipping = flipSwitch('proxy_enabled')
    if (taken > 0) {
      await runClock(() => router.starting, `${name}: the save taken`)
      assert.equal(state.proxyBusy, true, `${name}: the switch says it is starting`)
      assert.deepEqual(state.unsaved, { proxy_enabled: true }, `${name}: marked until the outcome`)
    }
    await settle(flipping, `${name}: the save settled`)
    assert.equal(state.settings.proxy_enabled, proxyAfter, name)
    assert.equal(state.failure, failure, name)
    if (toast) assert.equal(state.toast, toast, name)
    assert.deepEqual(state.unsaved, {}, `${name}: nothing waits`)
    assert.equal(state.proxyBusy, false, name)
    const saves = saveCalls()
    assert.equal(new Set(saves.map((c) => c.key)).size, 1, `${name}: one key`)
    assert.deepEqual(keyed.history(saves[0].key), history, name)
    assert.equal(router.saved.proxy_enabled, proxyAfter, name)

    // the next change goes out with the switch as the daemon has it
    delete router.answer['POST /api/settings']
    router.startFails = false
    assert.equal(await settle(setNetSwitch('block_quic', false), `${name}: the next change`), true, name)
    assert.deepEqual(posts().at(-1), { ...OWNER, proxy_enabled: proxyAfter, block_quic: false }, name)
  }
})

test('a lost save the daemon forgot by starting again goes again on its old record: the 412 builds it on the new one', async () => {
  await settle(loadSettings(), 'the record read')
  const before = etagOf(knownRevision())
  router.answer['POST /api/settings'] = () => {
    delete router.answer['POST /api/settings']
    // the daemon starts again before the save arrives
    restartDaemon('0badf00d')
    return lostConnection()
  }
  assert.equal(await settle(setNetSwitch('enable_ipv6', true), 'the save settled'), true)
  const saves = saveCalls()
  const want = withChange(OWNER, 'enable_ipv6', true)
  assert.deepEqual(saves.map((c) => c.body), [want, want, want])
  assert.deepEqual(saves.slice(0, 2).map((c) => c.ifMatch), [before, before], 'sent again as it was')
  assert.match(saves[2].ifMatch, /^"0badf00d\./, 'then built again on the new run’s record')
  assert.notEqual(saves[1].key, saves[0].key, 'a fresh key in the new run')
  assert.deepEqual(keyed.history(saves[1].key), ['ran'], 'the 412 kept under it')
  assert.deepEqual(router.saved, want)
  assert.deepEqual(state.unsaved, {})
  assert.match(say(notes.restart), /^路由器上的助手已重新启动（\d\d:\d\d:\d\d 得知）/)
  assert.equal(state.failure, '')
})

test('a save whose outcome cannot be learnt within its limit stays marked, and the page says why in its language', async () => {
  const cases = [
    // name, the outcome route's answer, the failure in English
    ['no outcome read answers', lostConnection, 'Not known whether saving the settings went through: the router could not be reached'],
    ['the router keeps saying it runs', null, 'Not known whether saving the settings went through: the router kept saying it was still running'],
  ]
  for (const [name, outcome, failure] of cases) {
    freshPage()
    await settle(loadSettings(), 'the record read')
    // lost on its way back, or still running on the router
    router.answer['POST /api/settings'] = () => (outcome ? dropReply(json({ success: true })) : new Promise(() => {}))
    if (outcome) router.answer['GET /api/outcome'] = outcome
    const saving = setNetSwitch('enable_ipv6', true)
    await runClock(() => saveCalls().length === 1, `${name}: sent`)
    await settle(saving, `${name}: the follow ended`)
    assert.ok(calls.filter((c) => c.address === '/api/outcome').length >= 7, `${name}: asked 1, 2, 4 … 30 s apart`)
    assert.match(state.failure, /^不知道「保存设置」是否已完成：/, name)
    assert.deepEqual([state.settings.enable_ipv6, state.unsaved.enable_ipv6], [true, true], `${name}: kept and marked`)
    assert.equal(hasUnsaved(), true)
    setLocale('en')
    assert.equal(state.failure, failure, `${name}: follows a change of language`)
    setLocale('zh-CN')
    // the next save sends it
    delete router.answer['POST /api/settings']
    delete router.answer['GET /api/outcome']
    assert.equal(await settle(setNetSwitch('block_dot', false), `${name}: the next save`), true)
    assert.deepEqual(posts().at(-1), { ...OWNER, enable_ipv6: true, block_dot: false })
    assert.equal(state.failure, '', `${name}: the failure goes with it`)
  }
})


test('a save without a reply within its time limit is asked about; the saves behind it go on', async () => {
  router.saved = { ...OWNER, proxy_enabled: false }
  await settle(loadSettings(), 'the record read')
  let aborted = false
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    const kept = daemon('POST', '/api/settings', call.body) // taken, its reply kept and never written
    call.signal.addEventListener('abort', () => (aborted = true))
    return new Promise((resolve) => call.signal.addEventListener('abort', () => resolve(dropReply(kept))))
  }
  const first = setNetSwitch('enable_ipv6', true)
  await runClock(() => posts().length === 1, 'the save sent')
  const second = setNetSwitch('block_dot', false)
  assert.equal(state.unsaved.block_dot, true, 'the change waits, marked')
  mock.timers.tick(SAVE_LIMIT_MS - 1000) // since the save left
  await replies()
  assert.equal(aborted, false, 'not before its limit')
  assert.equal(posts().length, 1, 'the next save waits')
  await runClock(() => aborted, 'given up waiting')
  assert.equal(state.unsaved.enable_ipv6, true, 'marked until its outcome')
  await runClock(() => !state.unsaved.enable_ipv6, 'asked: the daemon kept its reply')
  assert.equal(state.failure, '', 'so nothing failed')
  // the queued save's quiet step, then the change behind it goes out
  assert.deepEqual(await settle(Promise.all([first, second]), 'the save behind it'), [true, true])
  assert.deepEqual(posts()[1], { ...OWNER, proxy_enabled: false, enable_ipv6: true, block_dot: false })
  assert.equal(hasUnsaved(), false)
})

test('work that ended without an outcome is said in the page’s language, and follows a change of it', async () => {
  // a sync that never reaches the router: it answers "unknown", and every sending again is lost too
  router.answer['POST /api/subscribe/fetch'] = () => Promise.reject(new TypeError('Failed to fetch'))
  state.locale = 'en'
  Object.assign(state, { loggedIn: true, syncBusy: false })
  state.account = { ...state.account, email: '' }
  router.answer['GET /api/status'] = () => json({ core: { installed: true }, auth: { logged_in: true, email: '' }, openclash: {} })
  router.answer['GET /api/proxy-groups'] = () => json([])
  assert.equal(await settle(syncSubscription(), 'the sync followed to its limit'), false)
  const fetches = calls.filter((c) => c.address === '/api/subscribe/fetch')
  assert.ok(fetches.length >= 3, 'sent again with its key after each "unknown"')
  assert.equal(new Set(fetches.map((c) => c.key)).size, 1)
  const en = 'Not known whether syncing the subscription went through: the router never got it, and sending it again failed too'
  assert.equal(state.failure, en)
  for (const [locale, text] of [
    ['zh-CN', '不知道「同步订阅」是否已完成：路由器没有收到它，再次发送也没送到'],
    ['zh-TW', '不知道「同步訂閱」是否已完成：路由器沒有收到它，再次送出也沒送達'],
    ['en', en],
  ]) {
    setLocale(locale)
    assert.equal(state.failure, text, locale)
  }
  setLocale('zh-CN')
})
