// Saves built on the record the daemon holds when they leave, and what
// becomes of a save whose reply never comes (against
// test/support/settings-daemon.js): the page follows the daemon's start to
// its end and keeps only what the daemon holds; a save whose read fails
// waits, marked, and goes out once the daemon can be read.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { calls, daemon, freshPage, gets, json, OWNER, posts, router, until, withChange } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { SAVE_LIMIT_MS } = await import('../src/api.js')
const { flipSwitch, setNetSwitch } = await import('../src/store/proxy.js')
const { hasUnsaved, loadSettings } = await import('../src/store/settings.js')

beforeEach(freshPage)

const lostConnection = () => Promise.reject(new TypeError('Failed to fetch'))

/** The daemon takes the save, but its reply is lost; its start runs for STATUS_READS status reads. */
function takenReplyLost(statusReads) {
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    daemon('POST', '/api/settings', call.body)
    let left = statusReads
    router.starting = left > 0
    router.answer['GET /api/status'] = () => {
      const reply = daemon('GET', '/api/status')
      if (--left <= 0) router.starting = false
      return reply
    }
    return lostConnection()
  }
}

test('a save carries the owner’s change on the record the daemon holds when it leaves', async () => {
  router.saved = { ...OWNER, proxy_enabled: false }
  await loadSettings()
  // another page turns the proxy on with TUN, behind this one
  router.saved = { ...router.saved, proxy_enabled: true, tun_mode: 'tun' }
  assert.equal(state.settings.proxy_enabled, false, 'the page still shows the older record')
  assert.equal(await setNetSwitch('enable_ipv6', true), true)
  assert.deepEqual(posts(), [{ ...OWNER, tun_mode: 'tun', enable_ipv6: true }])
  assert.deepEqual([state.settings.proxy_enabled, state.settings.tun_mode], [true, 'tun'], 'and shows it')
  assert.deepEqual(
    calls.map((c) => `${c.method} ${c.address}`).slice(-3),
    ['GET /api/status', 'GET /api/settings', 'POST /api/settings'],
    'read just before the save',
  )
})

test('a lost reply: the start is followed to its end and only what the daemon holds is kept', async () => {
  const cases = [
    // name, the daemon takes it (its start's status reads), the start fails, switch after, failure, result
    ['the start fails', 2, true, false, '代理服务没能启动，路由器已将它关闭', false],
    ['the start succeeds', 2, false, true, '', true],
    ['the save never reached the daemon', null, false, false, '网络请求失败', false],
  ]
  for (const [name, statusReads, fails, proxyAfter, failure, result] of cases) {
    freshPage()
    router.saved = { ...OWNER, proxy_enabled: false }
    await loadSettings()
    router.startFails = fails
    if (statusReads === null) router.answer['POST /api/settings'] = lostConnection
    else takenReplyLost(statusReads)
    const flipping = flipSwitch('proxy_enabled')
    if (statusReads) await until(() => state.proxyBusy && router.starting, `${name}: the start followed`)
    await flipping
    assert.equal(state.settings.proxy_enabled, proxyAfter, name)
    assert.equal(state.failure, failure, name)
    assert.deepEqual(state.unsaved, {}, `${name}: nothing waits`)
    assert.equal(state.proxyBusy, false, name)
    assert.equal(posts().length, 1, `${name}: not sent again`)
    assert.equal(router.saved.proxy_enabled, proxyAfter, name)
    if (result) assert.equal(state.toast, '代理服务已成功启动！', name)

    // the next change goes out with the switch as the daemon has it
    delete router.answer['POST /api/settings']
    delete router.answer['GET /api/status']
    router.startFails = false
    assert.equal(await setNetSwitch('block_quic', false), true, name)
    assert.deepEqual(posts()[1], { ...OWNER, proxy_enabled: proxyAfter, block_quic: false }, name)
  }
})

test('a lost reply to a change that restarts the core: a failed start is said, not “saved”', async () => {
  await loadSettings() // the owner's record: the proxy on
  router.startFails = true
  takenReplyLost(2)
  assert.equal(await setNetSwitch('enable_ipv6', true), false)
  assert.equal(state.failure, '代理服务没能启动，路由器已将它关闭')
  assert.deepEqual([state.settings.proxy_enabled, state.settings.enable_ipv6], [false, true], 'the record as the start left it')
  assert.deepEqual(state.unsaved, {})
  assert.equal(posts().length, 1)
})

test('a save without a reply within its time limit is taken as lost; the saves behind it go on', async (t) => {
  router.saved = { ...OWNER, proxy_enabled: false }
  await loadSettings()
  t.mock.timers.enable({ apis: ['setTimeout'] })
  let aborted = false
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    daemon('POST', '/api/settings', call.body) // taken, never answered
    return new Promise((resolve, reject) =>
      call.signal.addEventListener('abort', () => {
        aborted = true
        reject(call.signal.reason)
      }),
    )
  }
  const soon = async (cond, what) => {
    for (let i = 0; i < 2000 && !cond(); i++) await new Promise((r) => setImmediate(r))
    assert.ok(cond(), what)
  }
  const first = setNetSwitch('enable_ipv6', true)
  t.mock.timers.tick(120)
  await soon(() => posts().length === 1, 'the save sent')
  const second = setNetSwitch('block_dot', false)
  assert.equal(state.unsaved.block_dot, true, 'the change waits, marked')
  t.mock.timers.tick(SAVE_LIMIT_MS - 1) // since the save left
  await soon(() => true, '')
  assert.equal(aborted, false, 'not before its limit')
  assert.equal(posts().length, 1, 'the next save waits')
  t.mock.timers.tick(1)
  await soon(() => aborted && !state.unsaved.enable_ipv6, 'taken as lost, then read: the daemon holds it')
  assert.equal(state.failure, '', 'so nothing failed')
  // the queued save's quiet step, then the change behind it goes out
  t.mock.timers.tick(120)
  await soon(() => posts().length === 2, 'the save behind it')
  assert.deepEqual(await Promise.all([first, second]), [true, true])
  assert.deepEqual(posts()[1], { ...OWNER, proxy_enabled: false, enable_ipv6: true, block_dot: false })
  assert.equal(hasUnsaved(), false)
})

test('a save whose read fails sends nothing, stays marked and goes out once the daemon answers', async () => {
  await loadSettings()
  router.answer['GET /api/settings'] = () => json({ error: 'busy' }, 500)
  assert.equal(await setNetSwitch('enable_ipv6', true), false)
  assert.equal(posts().length, 0)
  assert.deepEqual([state.settings.enable_ipv6, state.unsaved.enable_ipv6], [true, true], 'shown and marked')
  assert.equal(state.settingsRead, true, 'the page keeps the record it showed')
  assert.equal(state.failure, '没能读取路由器的设置，修改还没有保存；页面会自动重试')
  assert.equal(hasUnsaved(), true, 'leaving asks first')
  // the daemon answers again: the save goes out by itself, 2 s later
  delete router.answer['GET /api/settings']
  await until(() => posts().length === 1, 'the save tried again', 5000)
  await until(() => !hasUnsaved(), 'the save answered')
  assert.deepEqual(posts(), [withChange(OWNER, 'enable_ipv6', true)])
  assert.equal(state.failure, '', 'the failure is withdrawn')
  assert.ok(gets('/api/settings').length >= 3)
})

test('a change made while a save reads the record goes in the next save', async () => {
  await loadSettings()
  let release
  router.answer['GET /api/settings'] = () => {
    delete router.answer['GET /api/settings']
    return new Promise((r) => (release = () => r(daemon('GET', '/api/settings'))))
  }
  const first = setNetSwitch('enable_ipv6', true)
  await until(() => release, 'the read before the save')
  const second = setNetSwitch('block_dot', false)
  release()
  assert.deepEqual(await Promise.all([first, second]), [true, true])
  assert.deepEqual(posts(), [withChange(OWNER, 'enable_ipv6', true), { ...OWNER, enable_ipv6: true, block_dot: false }])
})
