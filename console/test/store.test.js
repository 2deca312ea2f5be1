// The shared records and their actions, against a stand-in for the daemon's
// API that answers like the daemon (JSON envelopes, plain-text failures,
// keyed writes kept and answered again: support/keys.js).
import assert from 'node:assert/strict'
import { after, beforeEach, test } from 'node:test'
import { dropReply, KeyedDaemon, keepNothing } from './support/keys.js'

globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '', pathname: '/' },
  addEventListener() {},
}

const calls = []
let routes = {}
let saved // the daemon's settings record (from the second read of each test on)
const daemon = new KeyedDaemon('0000abcd', (call) => {
  const handler = routes[`${call.method} ${call.address}`]
  if (!handler) return keepNothing(new Response('404 Not Found', { status: 404 }))
  return handler(call.body === undefined ? undefined : JSON.parse(call.body))
})
globalThis.fetch = async (address, init) => {
  const body = init.body === undefined ? undefined : JSON.parse(init.body)
  const key = init.headers.get('Idempotency-Key')
  calls.push({ method: init.method, address, body, auth: init.headers.get('Authorization'), key })
  return daemon.fetch({ method: init.method, address, headers: init.headers, body: init.body })
}
const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const text = (v, status) => new Response(v, { status, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })
const posts = (address) => calls.filter((c) => c.method === 'POST' && c.address === address)
const gets = (address) => calls.filter((c) => c.method === 'GET' && c.address === address)

const { state } = await import('../src/store/state.js')
const { loadSettings } = await import('../src/store/settings.js')
const { queueSave, saveSettings } = await import('../src/store/save.js')
const { checkCoreMissing, closeNotice, loadNotice, stopMetrics } = await import('../src/store/session.js')
const { login, logout } = await import('../src/store/account.js')
const { loadGroups, ownChoices, switchRoutingMode, syncSubscription } = await import('../src/store/groups.js')
const { defaultSettings, emptyAccount } = await import('../src/lib/settings.js')

beforeEach(async () => {
  // a page that has read the daemon's record (the defaults); a read after that brings port 9999
  routes = { 'GET /api/settings': () => json(defaultSettings()) }
  state.settingsRead = false
  await loadSettings()
  calls.length = 0
  saved = { ...defaultSettings(), lan_port: 9999 }
  routes = {
    'POST /api/settings': (body) => {
      saved = body
      return json({ message: '设置已保存', success: true })
    },
    'GET /api/settings': () => json(saved),
    'GET /api/status': () => json({ core: { installed: state.core.installed }, openclash: { running: false, starting: false } }),
  }
  Object.assign(state, { loggedIn: true, toast: '', failure: '', coreMissingShown: false, loginError: '', groups: [], selectedGroup: '' })
  state.core.installed = true
  state.switchingNode = null
  state.routeSwitch = { busy: false, mode: '' }
})
after(stopMetrics)

test('three quick changes go out as one save carrying all three', async () => {
  state.settings.block_quic = false
  const a = queueSave()
  state.settings.enable_ipv6 = true
  const b = queueSave()
  state.settings.lan_port = 8000
  const c = queueSave()
  assert.deepEqual(await Promise.all([a, b, c]), [true, true, true])
  const sent = posts('/api/settings')
  assert.equal(sent.length, 1)
  assert.equal(sent[0].body.block_quic, false)
  assert.equal(sent[0].body.enable_ipv6, true)
  assert.equal(sent[0].body.lan_port, 8000)
  assert.equal(Object.keys(sent[0].body).length, 16)
})

test('a change while a save is on its way is sent after it, and decides the result', async () => {
  let release
  const replies = [new Promise((r) => (release = r)), Promise.resolve(text('写入设置失败: 只读文件系统', 500))]
  routes['POST /api/settings'] = (body) => {
    if (replies.length === 2) saved = body // the first is taken
    return replies.shift()
  }
  state.settings.block_dot = false
  const first = queueSave()
  while (posts('/api/settings').length === 0) await new Promise((r) => setTimeout(r, 5))
  state.settings.block_dot = true
  const second = queueSave()
  release(json({ success: true }))
  assert.equal(await first, false)
  assert.equal(await second, false)
  assert.deepEqual(posts('/api/settings').map((c) => c.body.block_dot), [false, true])
  assert.equal(state.failure, '写入设置失败: 只读文件系统')
})

test('failed saves: what the owner is told and what happens to the settings', async () => {
  const cases = [
    ['JSON message', () => json({ error: 'core_start_failed', message: '启动失败: 端口被占用', success: false }, 500), '启动失败: 端口被占用', true],
    ['plain-text 503', () => text('服务繁忙：后台任务已满，请稍后重试', 503), '服务繁忙：后台任务已满，请稍后重试', true],
    ['500 without a body', () => new Response('', { status: 500 }), '保存设置失败', true],
    ['ok but success false', () => json({ success: false }), '保存设置失败', true],
    ['core missing', () => json({ error: 'core_missing', message: '', success: false }, 400), 'core_missing', false],
  ]
  for (const [name, reply, toast, reloads] of cases) {
    calls.length = 0
    routes['POST /api/settings'] = reply
    state.settings = { ...defaultSettings(), proxy_enabled: true, autostart: true }
    state.coreMissingShown = false
    assert.equal(await saveSettings(), false, name)
    assert.equal(state.failure, toast, name)
    // read before the save, and again after it unless the core is missing
    assert.equal(gets('/api/settings').length, reloads ? 2 : 1, name)
    if (reloads) {
      assert.equal(state.settings.lan_port, 9999, `${name}: the daemon's settings are back`)
    } else {
      assert.equal(state.settings.proxy_enabled, false, name)
      assert.equal(state.settings.autostart, false, name)
      assert.equal(state.coreMissingShown, true, name)
    }
  }
})

test('saves: success text, network failure, no core installed', async () => {
  state.settings.block_quic = false
  assert.equal(await saveSettings(), true)
  assert.equal(state.toast, '设置已保存')
  routes['POST /api/settings'] = () => new Response('not json', { status: 200 })
  state.settings.block_dot = false
  assert.equal(await saveSettings(), true)
  assert.equal(state.toast, '设置已生效！')
  // the connection breaks before the save reaches the daemon: the change
  // stays, marked, and the daemon, asked, never got it: sent again with its key
  calls.length = 0
  let lostOnce = true
  let shownMeanwhile = null
  routes['POST /api/settings'] = (body) => {
    if (lostOnce) {
      lostOnce = false
      return Promise.reject(new TypeError('Failed to fetch'))
    }
    shownMeanwhile = [state.settings.enable_ipv6, state.unsaved.enable_ipv6]
    saved = body
    return json({ message: '设置已保存', success: true })
  }
  state.settings.enable_ipv6 = true
  const saving = saveSettings()
  assert.equal(await saving, true)
  assert.deepEqual(shownMeanwhile, [true, true], 'never put back for a lost reply')
  assert.equal(state.failure, '')
  assert.deepEqual(calls.map((c) => `${c.method} ${c.address}`).slice(0, 5), [
    'GET /api/status', 'GET /api/settings', 'POST /api/settings', 'GET /api/outcome', 'POST /api/settings',
  ])
  const [first, again] = posts('/api/settings')
  assert.equal(again.key, first.key, 'the same key')
  assert.deepEqual(daemon.history(first.key), ['never arrived', 'ran'])
  assert.deepEqual([state.settings.enable_ipv6, saved.enable_ipv6], [true, true])
  assert.deepEqual(state.unsaved, {})

  // no core: nothing is sent
  calls.length = 0
  routes['GET /api/status'] = () => json({ core: { installed: false }, openclash: { running: false, starting: false } })
  state.core.installed = false
  state.settings.autostart = true
  assert.equal(await saveSettings(), false)
  assert.equal(posts('/api/settings').length, 0)
  assert.equal(state.settings.autostart, false)
  assert.equal(state.coreMissingShown, true)
  assert.equal(state.toast, '请先下载安装 Mihomo 核心')
})

test('login: the owner learns why it failed', async () => {
  state.loggedIn = false
  await login('owner@example.com', '')
  await login('   ', 'pw')
  assert.equal(calls.length, 0)
  assert.equal(state.loginError, '请填写账号和密码')

  const cases = [
    [() => text('登录失败，请检查账号密码或网络连接', 400), '登录失败，请检查账号密码或网络连接'],
    [() => text('服务繁忙：后台任务已满，请稍后重试', 503), '服务繁忙：后台任务已满，请稍后重试'],
    [() => new Response('', { status: 400 }), '登录失败，请检查账号密码'],
    // the reply lost: the one the router kept says why
    [() => dropReply(text('登录失败，请检查账号密码或网络连接', 400)), '登录失败，请检查账号密码或网络连接'],
  ]
  const status = routes['GET /api/status']
  for (const [reply, want, statusReply = status] of cases) {
    routes['POST /api/auth/login'] = reply
    routes['GET /api/status'] = statusReply
    await login('owner@example.com', 'pw')
    assert.equal(state.loginError, want)
    assert.equal(state.loginBusy, false)
    assert.equal(state.loggedIn, false)
  }
  assert.deepEqual(posts('/api/auth/login')[0].body, { api_url: '', email: 'owner@example.com', password: 'pw' })
})

test('login success fills the account and runs the follow-up calls; logout clears it', async () => {
  state.loggedIn = false
  const account = { email: 'a@b.c', used_up: 1, used_down: 2, transfer_enable: 10, expired_at: 0, official_url: '', notice: 'hi' }
  routes['POST /api/auth/login'] = () => json({ account, message: '登录成功！', status: 'success' })
  routes['GET /api/status'] = () => json({ app_name: 'zarn云', core: { installed: true }, auth: { ...account, logged_in: true } })
  routes['GET /api/user/notice/fetch'] = () => json({ selected: { id: 3, content: '', popup: false } })
  routes['POST /api/subscribe/fetch'] = () => json({ status: 'success' })
  routes['GET /api/proxy-groups'] = () => json([])
  routes['GET /api/nodes/meta'] = () => json({})
  routes['GET /api/metrics'] = () => json({ cpu_percent: 1 })
  await login(' a@b.c ', ' pw ')
  assert.equal(state.loggedIn, true)
  assert.deepEqual({ ...state.account }, { email: 'a@b.c', used: 3, total: 10, expireAt: 0, officialUrl: '', notice: 'hi' })
  assert.equal(posts('/api/auth/login')[0].body.email, 'a@b.c')
  assert.equal(posts('/api/auth/login')[0].body.password, ' pw ')
  while (gets('/api/proxy-groups').length === 0) await new Promise((r) => setTimeout(r, 5))
  assert.ok(gets('/api/status').length >= 1)
  assert.equal(gets('/api/user/notice/fetch').length, 1)
  assert.equal(posts('/api/subscribe/fetch').length, 1)

  // a sign-out the router refuses: the dashboard stays, with the router's reason
  routes['POST /api/auth/logout'] = () => text('退出失败: 写入账号记录失败', 500)
  await logout()
  assert.equal(state.loggedIn, true)
  assert.equal(state.account.email, 'a@b.c')
  assert.equal(state.failure, '退出登录失败，路由器仍保持登录: 退出失败: 写入账号记录失败')
  // its reply lost after the router signed out: the one it kept says so; the sign-in card, no failure
  routes['POST /api/auth/logout'] = () => dropReply(json({ message: '已退出登录', success: true }))
  await logout()
  assert.equal(state.loggedIn, false)
  assert.deepEqual({ ...state.account }, emptyAccount())
  assert.equal(state.failure, '')
  assert.equal(state.toast, '已退出登录')
})

test('subscription sync: one at a time, the reason on failure', async () => {
  routes['POST /api/subscribe/fetch'] = () => text('刷新订阅失败: 未登录', 500)
  const [a, b] = [syncSubscription(), syncSubscription()]
  assert.deepEqual(await Promise.all([a, b]), [false, false])
  assert.equal(posts('/api/subscribe/fetch').length, 1)
  assert.equal(state.failure, '同步订阅失败: 刷新订阅失败: 未登录')
  assert.equal(state.syncBusy, false)
})

test('group loads pick the group to show and keep a switch in flight', async () => {
  const groups = [
    { name: 'GLOBAL', type: 'Selector', now: 'Proxy', all: ['Proxy'] },
    { name: 'Auto', type: 'URLTest', now: 'HK', all: ['HK', 'JP'] },
    { name: 'Proxy', type: 'Selector', now: 'HK', all: ['Auto', 'HK', 'JP'] },
  ]
  routes['GET /api/proxy-groups'] = () => json(groups)
  routes['GET /api/nodes/meta'] = () => json({ HK: { delay: 88 }, JP: { delay: 0 }, SG: null, KR: { delay: 120 } })
  state.delays.clear()
  state.delays.set('KR', -2)
  await loadGroups()
  assert.equal(state.selectedGroup, 'Proxy')
  assert.equal(state.delays.get('HK'), 88)
  assert.equal(state.delays.has('JP'), false)
  assert.equal(state.delays.get('KR'), -2, 'a running test keeps its mark')

  // the page's own choice of JP in Proxy, on its way: the router still shows HK
  ownChoices.claim(new Map([['Proxy', 'JP']]), new Map([['Proxy', 'HK']]))
  state.groups.find((g) => g.name === 'Proxy').now = 'JP'
  state.switchingNode = 'JP'
  await loadGroups()
  assert.equal(state.groups.find((g) => g.name === 'Proxy').now, 'JP')

  state.settings.routing_mode = 'global'
  await loadGroups()
  assert.equal(state.selectedGroup, 'GLOBAL')

  routes['GET /api/proxy-groups'] = () => text('读取策略组失败', 500)
  await loadGroups()
  assert.equal(state.groups.length, 3, 'a failed load keeps the groups shown')
})

test('routing mode: the current one sends nothing, another one saves and reloads', async () => {
  routes['GET /api/proxy-groups'] = () => json([{ name: 'Proxy', type: 'Selector', now: 'HK', all: ['HK'] }])
  routes['GET /api/nodes/meta'] = () => json({})
  await switchRoutingMode('rule')
  assert.equal(calls.length, 0)
  const switching = switchRoutingMode('global')
  assert.equal(state.toast, '已切换至 全局模式 (所有流量走代理)')
  assert.deepEqual({ ...state.routeSwitch }, { busy: true, mode: 'global' })
  await switching
  assert.equal(posts('/api/settings').length, 1)
  assert.equal(posts('/api/settings')[0].body.routing_mode, 'global')
  assert.equal(gets('/api/proxy-groups').length, 1)
  assert.equal(state.selectedGroup, 'GLOBAL')
  assert.equal(state.routeSwitch.busy, false)
})

function withSessionStore(fn) {
  const data = new Map()
  globalThis.sessionStorage = { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)) }
  return Promise.resolve(fn(data)).finally(() => delete globalThis.sessionStorage)
}

test('a pop-up notice opens once per notice in a browser session', () =>
  withSessionStore(async (data) => {
    let selected = { id: 9, title: 't', content: '<p>维护</p>', popup: true }
    routes['GET /api/user/notice/fetch'] = () => json({ data: [], selected })
    state.noticeShown = false
    await loadNotice()
    assert.equal(state.noticeShown, true)
    assert.equal(state.account.notice, '<p>维护</p>')
    closeNotice()
    assert.equal(data.get('has_seen_popup_9'), 'true')
    await loadNotice()
    assert.equal(state.noticeShown, false, 'the same notice again')

    selected = { id: 10, content: '<p>新</p>', popup: false }
    await loadNotice()
    assert.equal(state.noticeShown, false, 'not a pop-up')
    selected = { content: '<p>无编号</p>', popup: true }
    await loadNotice()
    assert.equal(state.noticeShown, true)
    closeNotice()
    assert.equal(data.get('has_seen_popup_notice'), 'true')
    selected = { id: 11, content: '', popup: true }
    await loadNotice()
    assert.equal(state.noticeShown, false, 'an empty notice')
  }))

test('the core-missing prompt: once per session unasked, always when forced', async () => {
  state.core.installed = false
  await withSessionStore(async (data) => {
    checkCoreMissing(false)
    assert.equal(state.coreMissingShown, true)
    assert.equal(data.get('core_missing_prompted'), '1')
    state.coreMissingShown = false
    checkCoreMissing(false)
    assert.equal(state.coreMissingShown, false)
    checkCoreMissing(true)
    assert.equal(state.coreMissingShown, true)
    state.loggedIn = false
    checkCoreMissing(true)
    assert.equal(state.coreMissingShown, false, 'never on the login card')
  })
  state.loggedIn = true
  state.coreMissingShown = false
  checkCoreMissing(false)
  assert.equal(state.coreMissingShown, true, 'without a working store it shows')
  state.core.installed = true
  checkCoreMissing(true)
  assert.equal(state.coreMissingShown, false)
})

test('a page without a token hears the refusal of its requests as a missing token', async () => {
  const api = await import('../src/api.js')
  const heard = []
  api.onTokenEvents({ newToken() {}, refused: (why) => heard.push(why) })
  routes['GET /api/status'] = () => json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效' }, 401)
  await api.request('/api/status')
  assert.equal(calls.at(-1).auth, null, 'nothing to send')
  assert.deepEqual(heard, [{ missing: true }])
  // one that carried an Authorization of its own is not the page's
  await api.request('/api/status', { headers: { Authorization: 'Bearer other' } })
  assert.equal(heard.length, 1)
})
