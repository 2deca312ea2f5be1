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

const { defaultSettings, mergeRead } = await import('../src/lib/settings.js')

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
const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const KEYS = Object.keys(defaultSettings())

function daemon(method, path, body) {
  if (method === 'GET' && path === '/api/settings') return json(saved)
  if (method === 'GET' && path === '/api/proxy-groups') return json([])
  if (method === 'GET' && path === '/api/nodes/meta') return json({})
  if (method === 'GET' && path === '/api/status') {
    return json({ core: { installed: coreOnRouter }, auth: { logged_in: true }, openclash: { running: saved.proxy_enabled } })
  }
  if (method === 'POST' && path === '/api/settings') {
    const unknown = Object.keys(body).filter((k) => !KEYS.includes(k))
    if (unknown.length > 0 || Object.values(body).some((v) => v === null)) return json({ error: 'bad' }, 422)
    if ((body.proxy_enabled || body.autostart) && !coreOnRouter) {
      return json({ error: 'core_missing', message: '尚未安装 Mihomo 核心，请先到「核心管理」下载安装后再开启代理或自启', success: false }, 400)
    }
    saved = { ...defaultSettings(), ...body }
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
  const call = { method: init.method, address, body, auth: init.headers.get('Authorization') }
  calls.push(call)
  const special = answer[`${init.method} ${address}`]
  if (special) return special(call)
  return daemon(init.method, address, body)
}

const { state } = await import('../src/store/state.js')
const api = await import('../src/api.js')
const { flipSwitch, setNetSwitch } = await import('../src/store/proxy.js')
const { loadSettings, queueSave } = await import('../src/store/settings.js')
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
  Object.assign(state, { loggedIn: true, toast: '', toastSticky: false, proxyBusy: false, settingsRead: false, tokenRefused: false })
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

test('a change before the settings were read sends nothing, is put back, and the read is tried again', async () => {
  answer['GET /api/settings'] = () => Promise.reject(new TypeError('Failed to fetch'))
  assert.equal(await loadSettings(), false)
  assert.equal(state.settingsRead, false)
  delete answer['GET /api/settings']

  assert.equal(await setNetSwitch('enable_ipv6', true), false)
  assert.equal(posts().length, 0, 'nothing is sent')
  assert.equal(state.settings.enable_ipv6, false, 'the change is put back')
  await until(() => state.settingsRead, 'the read again')
  assert.equal(state.toast, '已读取路由器的设置，请重新修改')
  assert.deepEqual({ ...state.settings }, OWNER, "the page shows the owner's settings")
  assert.equal(state.prependRows.length, 3)

  // Now the same change goes out on the owner's record.
  assert.equal(await setNetSwitch('enable_ipv6', true), true)
  assert.deepEqual(posts(), [withChange(OWNER, 'enable_ipv6', true)])
  assert.deepEqual(saved, withChange(OWNER, 'enable_ipv6', true))
})

test('the owner is told when the read fails again, and the proxy switch stays put', async () => {
  answer['GET /api/settings'] = () => json({ error: 'busy' }, 500)
  await loadSettings()
  await flipSwitch('proxy_enabled')
  assert.equal(posts().length, 0)
  assert.equal(state.settings.proxy_enabled, false)
  await until(() => state.toast === '仍无法读取路由器的设置，请稍后再试', 'the second failure told')
  assert.equal(gets('/api/settings').length, 2)
  assert.deepEqual(saved, OWNER, 'the daemon still has the owner’s record')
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
  assert.equal(await saveRules(), false)
  assert.equal(state.settingsRead, false)
  delete answer['POST /api/settings']
  delete answer['GET /api/settings']
  assert.equal(await setNetSwitch('block_quic', false), false)
  assert.equal(posts().length, 1, 'only the failed save went out')
  await until(() => state.settingsRead, 'the read again')
  assert.equal(await queueSave(), true)
  assert.deepEqual(posts()[1], OWNER)
})

test('a long failure stays until it is closed; a short one and a success do not', async () => {
  const { closeToast, toast, toastError } = await import('../src/store/ui.js')
  toastError('保存设置失败')
  assert.equal(state.toastSticky, false)
  const line = 'time="2026-01-01T00:00:00Z" level=fatal msg="Parse config error: proxy 0: unsupported type"'
  toastError(line)
  assert.equal(state.toastSticky, true)
  assert.equal(state.toast, line)
  toast('代理服务已成功启动！')
  assert.equal(state.toastSticky, false, 'a new toast replaces it')
  toastError(line)
  closeToast()
  assert.deepEqual([state.toast, state.toastSticky], ['', false])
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
