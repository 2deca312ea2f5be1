// Saves built on the record the daemon holds when they leave (against
// test/support/settings-daemon.js); a save whose read fails waits, marked,
// and goes out once the daemon can be read. (A save whose reply is lost:
// kept-replies.test.js.)
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { calls, daemon, freshPage, gets, json, OWNER, posts, router, until, withChange } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { setNetSwitch } = await import('../src/store/proxy.js')
const { hasUnsaved, loadSettings } = await import('../src/store/settings.js')

beforeEach(freshPage)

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
