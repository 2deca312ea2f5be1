// The owner's settings are never replaced by what the page merely assumed:
// no save before the daemon's record was read, saves one at a time, a
// switch's new state never rides on another change, reads that keep the
// owner's pending changes. The stand-in daemon holds a record as the real
// one does: GET answers it, a POST replaces it whole (absent keys take
// their defaults), a failed start leaves it with the proxy off, a record
// asking for the proxy or autostart without a core is refused unsaved.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

const listeners = []
globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '?token=tok-1', pathname: '/' },
  history: { state: null, replaceState() {} },
  addEventListener: (type, fn) => listeners.push({ type, fn }),
}
globalThis.window.parent = { name: 'the router page' }

const { defaultSettings, mergeRead, sameRecord, undoSent } = await import('../src/lib/settings.js')

const OWNER = {
  ...defaultSettings(),
  proxy_enabled: true,
  lan_port: 7900,
  prepend_rules: ['DOMAIN-SUFFIX,a.example,Proxy', 'DOMAIN-SUFFIX,b.example,DIRECT', 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'],
  append_rules: ['GEOIP,CN,DIRECT', 'MATCH,Proxy'],
}

const calls = []
let saved
let answer // per route: null = the daemon's own answer, else a function
let startFails
let coreOnRouter
let coreNodes // GET /api/nodes/meta: {} while no core answers
// What the subscription names: a rule with another target is refused with a proxy-on record.
const TARGETS = ['Proxy', 'DIRECT', 'REJECT', 'HK 01']
const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const KEYS = Object.keys(defaultSettings())

function daemon(method, path, body) {
  if (method === 'GET' && path === '/api/settings') return json(saved)
  if (method === 'GET' && path === '/api/proxy-groups') return json([])
  if (method === 'GET' && path === '/api/nodes/meta') return json(coreNodes)
  if (method === 'GET' && path === '/api/status') {
    return json({ core: { installed: coreOnRouter }, auth: { logged_in: true }, openclash: { running: saved.proxy_enabled } })
  }
  if (method === 'POST' && path === '/api/settings') {
    const unknown = Object.keys(body).filter((k) => !KEYS.includes(k))
    if (unknown.length > 0 || Object.values(body).some((v) => v === null)) return json({ error: 'bad' }, 422)
    if ((body.proxy_enabled || body.autostart) && !coreOnRouter) {
      return json({ error: 'core_missing', message: '尚未安装 Mihomo 核心，请先到「核心管理」下载安装后再开启代理或自启', success: false }, 400)
    }
    const record = { ...defaultSettings(), ...body }
    const held = new Set([...saved.prepend_rules, ...saved.append_rules])
    const stray = [...record.prepend_rules, ...record.append_rules].find(
      (r) => !held.has(r) && !TARGETS.includes(r.split(',').at(-1)),
    )
    if (record.proxy_enabled && stray) {
      const target = stray.split(',').at(-1)
      return json({ message: `设置未保存：前置规则第 1 条 "${stray}" 核心无法加载：目标 ${target} 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标`, success: false }, 422)
    }
    saved = record
    if (body.proxy_enabled && startFails) {
      saved.proxy_enabled = false
      return json({ error: 'core_start_failed', message: '核心转发端口 7892 未能监听', success: false }, 500)
    }
    return json({ message: body.proxy_enabled ? '代理服务已成功启动！' : '配置已保存。', success: true })
  }
  return new Response('404 Not Found', { status: 404 })
}

globalThis.fetch = async (address, init) => {
  const body = init.body === undefined ? undefined : JSON.parse(init.body)
  const call = { method: init.method, address, body, auth: init.headers.get('Authorization'), signal: init.signal }
  calls.push(call)
  const special = answer[`${init.method} ${address}`]
  if (special) return special(call)
  return daemon(init.method, address, body)
}

const { state } = await import('../src/store/state.js')
const api = await import('../src/api.js')
const { flipSwitch, pickTunMode, setNetSwitch } = await import('../src/store/proxy.js')
const { loadSettings, queueSave } = await import('../src/store/settings.js')
const { followProxyStart } = await import('../src/store/follow.js')
const { switchRoutingMode } = await import('../src/store/groups.js')
const { saveRules } = await import('../src/store/rules.js')
const { startMetrics, stopMetrics } = await import('../src/store/session.js')

const posts = () => calls.filter((c) => c.method === 'POST' && c.address === '/api/settings').map((c) => c.body)
const gets = (address) => calls.filter((c) => c.method === 'GET' && c.address === address)
const until = async (cond, what) => {
  const limit = Date.now() + 10000
  while (!cond()) {
    assert.ok(Date.now() < limit, `waited for ${what}`)
    await new Promise((r) => setTimeout(r, 5))
  }
}
/** The record as saved, with one field changed. */
const withChange = (record, key, value) => ({ ...record, [key]: value })

// A fresh page: nothing read, defaults shown.
beforeEach(() => {
  calls.length = 0
  saved = structuredClone(OWNER)
  answer = {}
  startFails = false
  coreOnRouter = true
  coreNodes = { DIRECT: { type: 'Direct', udp: true, delay: 0 } }
  Object.assign(state, { loggedIn: true, toast: '', failure: '', proxyBusy: false, settingsRead: false, tokenRefused: false })
  state.settings = defaultSettings()
  state.prependRows = []
  state.appendRows = []
  state.core.installed = true
})

test('a read record meets the page: pending changes stay, the rest is the daemon’s', () => {
  const base = { a: 1, b: [1, 2], c: 'x', d: true }
  const cases = [
    // page, read, base, result
    [{ a: 1, b: [1, 2], c: 'x', d: true }, { a: 2, b: [3], c: 'y', d: false }, base, { a: 2, b: [3], c: 'y', d: false }],
    [{ a: 5, b: [1, 2, 9], c: 'x', d: true }, { a: 2, b: [3], c: 'y', d: false }, base, { a: 5, b: [1, 2, 9], c: 'y', d: false }],
    [{ a: 5, b: [9], c: 'z', d: false }, { a: 2, b: [3], c: 'y', d: true }, null, { a: 2, b: [3], c: 'y', d: true }],
    [{ a: 1, b: [1, 2], c: 'x', d: true }, { a: 1, e: 'new' }, base, { a: 1, b: [1, 2], c: 'x', d: true, e: 'new' }],
  ]
  for (const [page, read, from, want] of cases) {
    const next = mergeRead(page, read, from)
    assert.deepEqual(next, want)
    if (Array.isArray(next.b) && next.b !== page.b) assert.notEqual(next.b, read.b, 'a copy, not the reply’s own list')
  }
})

test('a refused record is taken back field by field; records are the same whatever their key order', () => {
  const known = { a: 1, b: [1], c: 'x' }
  const cases = [
    // page, sent, the page after
    [{ a: 2, b: [1], c: 'x' }, { a: 2, b: [1], c: 'x' }, { a: 1, b: [1], c: 'x' }],
    [{ a: 2, b: [2], c: 'y' }, { a: 2, b: [2], c: 'x' }, { a: 1, b: [1], c: 'y' }],
    [{ a: 3, b: [2], c: 'x' }, { a: 2, b: [2], c: 'x' }, { a: 3, b: [1], c: 'x' }],
  ]
  for (const [page, sent, want] of cases) {
    const next = undoSent(page, sent, known)
    assert.deepEqual(next, want)
    assert.notEqual(next.b, known.b, 'a copy, not the known record’s own list')
  }
  assert.equal(sameRecord({ a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }), true)
  assert.equal(sameRecord({ a: 1, b: [1, 2] }, { a: 1, b: [2, 1] }), false)
  assert.equal(sameRecord({ a: 1 }, { a: 1, b: false }), false)
})

test('a record never read: nothing is sent, and the page reads again by itself until it has it', async () => {
  answer['GET /api/settings'] = () => json({ error: 'busy' }, 500)
  assert.equal(await loadSettings(), false)
  assert.equal(state.settingsRead, false)

  // A change asked for all the same (the views offer none) is put back and not sent.
  assert.equal(await setNetSwitch('enable_ipv6', true), false)
  assert.equal(await flipSwitch('proxy_enabled'), undefined)
  assert.equal(posts().length, 0, 'nothing is sent')
  assert.deepEqual([state.settings.enable_ipv6, state.settings.proxy_enabled], [false, false], 'the changes are put back')
  assert.equal(state.failure, '尚未读取到路由器的设置，这次修改没有保存，正在重新读取…')

  // The daemon answers again: the next read, without a click, brings the owner's record.
  delete answer['GET /api/settings']
  await until(() => state.settingsRead, 'a read again by itself')
  assert.deepEqual({ ...state.settings }, OWNER, "the page shows the owner's settings")
  assert.equal(state.prependRows.length, 3)
  assert.deepEqual(saved, OWNER, 'the daemon still has the owner’s record')

  // Now the same change goes out on the owner's record.
  assert.equal(await setNetSwitch('enable_ipv6', true), true)
  assert.deepEqual(posts(), [withChange(OWNER, 'enable_ipv6', true)])
  assert.deepEqual(saved, withChange(OWNER, 'enable_ipv6', true))
})

test('a read that gets no answer in time counts as failed', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] })
  // (the page's timers are the test's now: wait with the other queue)
  const soon = async (cond, what) => {
    for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setImmediate(r))
    assert.ok(cond(), what)
  }
  answer['GET /api/settings'] = (call) =>
    new Promise((resolve, reject) => call.signal.addEventListener('abort', () => reject(call.signal.reason)))
  const reading = loadSettings()
  await soon(() => gets('/api/settings').length === 1, 'the read sent')
  assert.equal(state.settingsReading, true)
  t.mock.timers.tick(9999)
  await Promise.resolve()
  assert.equal(state.settingsReading, true, 'not before its time')
  t.mock.timers.tick(1)
  assert.equal(await reading, false)
  assert.equal(state.settingsReading, false)
  assert.equal(state.settingsRead, false)
  // the next read, 2 s later, is answered
  delete answer['GET /api/settings']
  t.mock.timers.tick(2000)
  await soon(() => state.settingsRead, 'the read again')
  assert.equal(gets('/api/settings').length, 2)
})

test('a read keeps the changes still on their way and the rule rows being edited', async () => {
  assert.equal(await loadSettings(), true)
  state.settings.block_quic = false // changed, its save not sent yet
  state.prependRows[0].payload = 'edited.example' // an edit not yet saved
  saved = { ...saved, lan_port: 8100 } // changed meanwhile on the daemon's side
  assert.equal(await loadSettings(), true)
  assert.equal(state.settings.block_quic, false, 'the pending change stays')
  assert.equal(state.settings.lan_port, 8100, "the daemon's change shows")
  assert.equal(state.prependRows[0].payload, 'edited.example', 'rows of an unchanged list stay')

  saved = { ...saved, prepend_rules: ['GEOIP,US,Proxy'] }
  await loadSettings()
  assert.deepEqual(state.prependRows, [{ type: 'GEOIP', payload: 'US', policy: 'Proxy' }], 'a changed list brings its rows')
})

test('a change made while the proxy switch waits goes out after it, with the state the daemon confirmed', async () => {
  const cases = [
    // the start fails: the change goes out with the proxy off; it succeeds: on
    [true, false],
    [false, true],
  ]
  for (const [fails, proxyAfter] of cases) {
    calls.length = 0
    saved = { ...structuredClone(OWNER), proxy_enabled: false }
    state.settingsRead = false
    await loadSettings()
    startFails = fails
    let release
    answer['POST /api/settings'] = (call) => {
      delete answer['POST /api/settings']
      return new Promise((r) => (release = () => r(daemon('POST', '/api/settings', call.body))))
    }
    const switching = flipSwitch('proxy_enabled')
    assert.equal(state.settings.proxy_enabled, true, 'the switch shows the press at once')
    await until(() => release, 'the switch’s save')
    const change = setNetSwitch('enable_ipv6', true)
    await new Promise((r) => setTimeout(r, 300)) // past the queued save's 120 ms
    assert.equal(posts().length, 1, `fails=${fails}: the change waits for the switch`)
    release()
    await switching
    assert.equal(await change, true)
    const [, second] = posts()
    assert.equal(posts().length, 2)
    assert.deepEqual(second, { ...OWNER, proxy_enabled: proxyAfter, enable_ipv6: true }, `fails=${fails}`)
    assert.equal(state.settings.proxy_enabled, proxyAfter)
    state.settings.enable_ipv6 = false
  }
})

/**
 * Flips autostart, and while its save is on its way (the daemon has taken
 * it, its answer held back) runs MEANWHILE, changes a network switch, and
 * flips the proxy once the change's save waits for its turn. Resolves when
 * all three have ended.
 */
async function pressWhileSaveWaits(meanwhile = () => {}) {
  let release
  answer['POST /api/settings'] = (call) => {
    delete answer['POST /api/settings']
    const reply = daemon('POST', '/api/settings', call.body)
    return new Promise((r) => (release = () => r(reply)))
  }
  const autostart = flipSwitch('autostart')
  await until(() => release, 'the autostart save on its way')
  meanwhile()
  const change = setNetSwitch('block_quic', false)
  await new Promise((r) => setTimeout(r, 300)) // the change's save waits for its turn
  const switching = flipSwitch('proxy_enabled')
  release()
  await Promise.all([autostart, change, switching])
}

test('a save already waiting when the switch is pressed goes out without the switch', async () => {
  saved = { ...saved, proxy_enabled: false }
  await loadSettings()
  await pressWhileSaveWaits()
  const bodies = posts()
  assert.equal(bodies.length, 3)
  assert.deepEqual(bodies.map((b) => b.proxy_enabled), [false, false, true], 'only the switch’s own save turns it on')
  assert.deepEqual(bodies[1], { ...OWNER, proxy_enabled: false, autostart: true, block_quic: false })
  assert.equal(saved.proxy_enabled, true)
})

test('a save waiting while the core is gone asks for no switch the owner has just turned off', async () => {
  saved = { ...saved, proxy_enabled: true, autostart: true }
  await loadSettings()
  // the core is removed from the router meanwhile, and the page hears of it
  await pressWhileSaveWaits(() => {
    coreOnRouter = false
    state.core.installed = false
  })
  const bodies = posts()
  assert.deepEqual(bodies.map((b) => b.proxy_enabled), [true, false], 'the proxy is asked for only while there was a core')
  assert.deepEqual(bodies[1], { ...OWNER, proxy_enabled: false, autostart: false, block_quic: false })
  assert.deepEqual(saved, bodies[1])
  assert.equal(state.coreMissingShown, true)
})

test('after a failed save whose re-read fails too, nothing goes out until a read worked', async () => {
  await loadSettings()
  answer['POST /api/settings'] = () => json({ message: '写入配置失败: 只读文件系统', success: false }, 500)
  answer['GET /api/settings'] = () => Promise.reject(new TypeError('Failed to fetch'))
  state.prependRows[0].payload = 'c.example'
  assert.equal(await saveRules(), false)
  assert.equal(state.settingsRead, false)
  assert.equal(state.failure, '写入配置失败: 只读文件系统')
  assert.deepEqual(state.settings.prepend_rules, OWNER.prepend_rules, 'the rules sent are put back')
  assert.equal(state.prependRows[0].payload, 'a.example', 'and their rows')
  delete answer['POST /api/settings']
  delete answer['GET /api/settings']
  assert.equal(await setNetSwitch('block_quic', false), false)
  assert.equal(posts().length, 1, 'only the failed save went out')
  await until(() => state.settingsRead, 'the read again by itself')
  assert.equal(await setNetSwitch('block_quic', false), true)
  assert.deepEqual(posts()[1], withChange(OWNER, 'block_quic', false))
})

test('a save the daemon refuses: its reason stays on screen and the page shows the daemon’s record again', async () => {
  const unauthorized = () => json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问' }, 401)
  const cases = [
    // name, the daemon's answer (null: its own), the change, reads again, the reason shown
    ['token refused', unauthorized, ['enable_ipv6', true], false, '未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问'],
    ['token refused, a switch', unauthorized, ['autostart', true], false, '未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问'],
    ['a rule the core cannot load', null, ['prepend_rules', [...OWNER.prepend_rules, 'DOMAIN-SUFFIX,c.example,Nowhere']], true,
      '设置未保存：前置规则第 1 条 "DOMAIN-SUFFIX,c.example,Nowhere" 核心无法加载：目标 Nowhere 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标'],
  ]
  for (const [name, reply, [key, value], rereads, reason] of cases) {
    calls.length = 0
    state.settingsRead = false
    state.tokenRefused = false
    await loadSettings()
    calls.length = 0
    if (reply) answer['POST /api/settings'] = reply
    let result
    if (key === 'autostart') {
      result = await flipSwitch('autostart')
    } else if (key === 'prepend_rules') {
      state.prependRows.push({ type: 'DOMAIN-SUFFIX', payload: 'c.example', policy: 'Nowhere' })
      result = await saveRules()
    } else {
      result = await setNetSwitch(key, value)
    }
    assert.notEqual(result, true, name)
    assert.deepEqual(posts(), [withChange(OWNER, key, value)], `${name}: sent once`)
    assert.equal(state.failure, reason, name)
    assert.deepEqual({ ...state.settings }, OWNER, `${name}: the page shows the daemon’s record`)
    assert.equal(state.prependRows.length, OWNER.prepend_rules.length, `${name}: the rows too`)
    assert.equal(gets('/api/settings').length, rereads ? 1 : 0, `${name}: read again`)
    assert.deepEqual(saved, OWNER, name)
    delete answer['POST /api/settings']
  }
})

test('changes made while the switch’s save is under way go out as one save after its reply; an unchanged record never', async () => {
  saved = { ...saved, proxy_enabled: false }
  await loadSettings()
  let release
  answer['POST /api/settings'] = (call) => {
    delete answer['POST /api/settings']
    const reply = daemon('POST', '/api/settings', call.body)
    return new Promise((r) => (release = () => r(reply)))
  }
  const switching = flipSwitch('proxy_enabled')
  await until(() => release, 'the switch’s save on its way')
  // run mode, then routing mode, then a switch flipped and flipped back, each a save of its own
  const changes = [pickTunMode('tun')]
  await new Promise((r) => setTimeout(r, 300)) // its save now waits for its turn
  changes.push(switchRoutingMode('global'))
  changes.push(setNetSwitch('block_dot', false))
  changes.push(setNetSwitch('block_dot', true))
  await new Promise((r) => setTimeout(r, 300))
  assert.equal(posts().length, 1, 'nothing more while the switch waits')
  release()
  await switching
  await Promise.all(changes)
  const bodies = posts()
  assert.equal(bodies.length, 2, 'one save after the switch’s reply')
  assert.deepEqual(bodies[1], { ...OWNER, proxy_enabled: true, tun_mode: 'tun', routing_mode: 'global' })
  // the same record asked for again sends nothing
  assert.equal(await queueSave(), true)
  assert.equal(posts().length, 2)
  assert.equal(state.toast, '设置没有变化，无需保存')
})

test('a start the page did not ask for holds changes until its end; they go out with the state it left', async () => {
  const cases = [
    // the start's end: the record the daemon then has, the core's node list, the proxy sent after
    ['the daemon gives up', { proxy_enabled: false }, {}, false, '代理服务没能启动，路由器已将它关闭'],
    ['the core comes up', {}, { DIRECT: { type: 'Direct', udp: true, delay: 0 } }, true, ''],
  ]
  for (const [name, recordAfter, nodesAfter, proxyAfter, failure] of cases) {
    calls.length = 0
    state.failure = ''
    state.settingsRead = false
    saved = structuredClone(OWNER) // on: the start under way
    coreNodes = {}
    await loadSettings()
    const following = followProxyStart()
    await until(() => state.proxyBusy, `${name}: the switch says it is starting`)
    const change = setNetSwitch('enable_ipv6', true)
    assert.equal(state.settings.enable_ipv6, true, 'the change shows at once')
    await until(() => gets('/api/settings').length >= 2, `${name}: the start followed`)
    assert.equal(posts().length, 0, `${name}: the change waits for the start`)
    Object.assign(saved, recordAfter) // the start ends
    coreNodes = nodesAfter
    await following
    assert.equal(await change, true)
    assert.deepEqual(posts(), [{ ...OWNER, proxy_enabled: proxyAfter, enable_ipv6: true }], name)
    assert.equal(state.failure, failure, name)
    assert.equal(state.proxyBusy, false)
  }
})

test('failures stay until closed in every language; passing lines go, and show beside them', async (t) => {
  const { closeFailure, setLocale, toast, toastError } = await import('../src/store/ui.js')
  t.mock.timers.enable({ apis: ['setTimeout'] })
  globalThis.document = { documentElement: { lang: '' } }
  globalThis.localStorage = { setItem() {}, getItem: () => null }
  for (const locale of ['zh-CN', 'en']) {
    setLocale(locale)
    const { t: text } = await import('../src/store/ui.js')
    toast(text('proxy.startingToast'))
    toastError(text('proxy.startGaveUp'))
    assert.equal(state.toast, '', 'the failure takes the passing line’s place')
    toast(text('toast.settingsApplied'))
    t.mock.timers.tick(2200)
    assert.deepEqual([state.toast, state.failure], ['', text('proxy.startGaveUp')], locale)
    t.mock.timers.tick(60000)
    assert.equal(state.failure, text('proxy.startGaveUp'), `${locale}: still there a minute later`)
    toastError('核心启动失败: simulated start failure')
    assert.equal(state.failure, '核心启动失败: simulated start failure', 'a newer failure takes its place')
    closeFailure()
    assert.equal(state.failure, '')
  }
  setLocale('zh-CN')
  delete globalThis.document
  delete globalThis.localStorage
})

test('the token: a refusal is reported once; a token from the embedding window is read with', async () => {
  let refused = 0
  let arrived = 0
  api.onTokenEvents({ refused: () => refused++, newToken: () => arrived++ })
  api.setUpToken()
  const refuse = () => json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效' }, 401)
  answer['GET /api/metrics'] = refuse
  const reply = await api.request('/api/metrics')
  assert.equal(reply.status, 401)
  assert.equal(calls.at(-1).auth, 'Bearer tok-1')
  assert.equal(refused, 1)

  // A request that carried its own Authorization is not the page's token.
  await api.request('/api/metrics', { headers: { Authorization: 'Bearer other' } })
  assert.equal(refused, 1)

  const message = listeners.find((l) => l.type === 'message').fn
  message({ source: { other: true }, data: { token: 'tok-2' } })
  assert.equal(arrived, 0, 'a sibling window is not heard')
  message({ source: globalThis.window.parent, data: { token: 'tok-2' } })
  assert.equal(arrived, 1)
  delete answer['GET /api/metrics']
  await api.request('/api/settings')
  assert.equal(calls.at(-1).auth, 'Bearer tok-2')
})

test('the metrics poll does not start while the token is refused', async () => {
  answer['GET /api/metrics'] = () => json({ cpu_percent: 1 })
  state.tokenRefused = true
  startMetrics()
  await new Promise((r) => setTimeout(r, 20))
  assert.equal(gets('/api/metrics').length, 0)
  state.tokenRefused = false
  startMetrics()
  await until(() => gets('/api/metrics').length === 1, 'a metrics read')
  stopMetrics()
})
