// The proxy and rules tabs' actions against a stand-in for the daemon that
// reads the settings body as strictly as the daemon does: the sixteen keys
// with their exact types, integer ports 0-65535, the enumerations' texts,
// no null; it refuses a proxy or autostart without a core.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '', pathname: '/' },
  addEventListener() {},
}

const ENUMS = {
  tun_mode: ['enhanced', 'tun', 'mixed', 'compatibility', 'dns_driven'],
  tun_stack: ['mips', 'system', 'gvisor', 'mixed'],
  routing_mode: ['rule', 'global', 'direct'],
}
const BOOLS = ['proxy_enabled', 'autostart', 'enable_ipv6', 'dns_takeover_53', 'fake_ip_bypass_china', 'block_quic', 'block_dot']
const PORTS = ['lan_port', 'dnsmasq_upstream_port']

/** Why the daemon would refuse this settings body (422), or "". */
function refusal(body) {
  for (const [k, v] of Object.entries(body)) {
    if (v === null) return `${k}: null`
    if (BOOLS.includes(k) && typeof v !== 'boolean') return `${k}: not a boolean`
    if (PORTS.includes(k) && !(Number.isInteger(v) && v >= 0 && v <= 65535)) return `${k}: not a port`
    if (k in ENUMS && !ENUMS[k].includes(v)) return `${k}: unknown variant`
    if (['prepend_rules', 'append_rules'].includes(k) && !(Array.isArray(v) && v.every((r) => typeof r === 'string'))) {
      return `${k}: not a list of texts`
    }
    if (['node_select_mode', 'selected_node'].includes(k) && typeof v !== 'string') return `${k}: not a text`
  }
  return ''
}

const calls = []
let routes = {}
let coreOnDisk = true
let saved // the daemon's record: a save it takes replaces it whole
globalThis.fetch = async (address, init) => {
  const body = init.body === undefined ? undefined : JSON.parse(init.body)
  calls.push({ method: init.method, address, body })
  const handler = routes[`${init.method} ${address}`]
  if (!handler) return new Response('404 Not Found', { status: 404 })
  return handler(body)
}
const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const text = (v, status) => new Response(v, { status, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })
const posts = () => calls.filter((c) => c.method === 'POST' && c.address === '/api/settings').map((c) => c.body)
const gets = (address) => calls.filter((c) => c.method === 'GET' && c.address === address)
const settle = () => new Promise((r) => setTimeout(r, 0))

function daemonSettings(body) {
  const why = refusal(body)
  if (why) return text(`Failed to deserialize the JSON body into the target type: ${why}`, 422)
  if ((body.proxy_enabled || body.autostart) && !coreOnDisk) {
    return json({ error: 'core_missing', message: '尚未安装 Mihomo 核心，请先到「核心管理」下载安装后再开启代理或自启', success: false }, 400)
  }
  saved = { ...defaultSettings(), ...body }
  return json({ message: body.proxy_enabled ? '代理服务已成功启动！' : '配置已保存。未发现本助手托管的核心进程', success: true })
}

const { state } = await import('../src/store/state.js')
const { flipSwitch, pickTunMode, setLanPort, setNetSwitch } = await import('../src/store/proxy.js')
const { addRule, removeRule, saveRules } = await import('../src/store/rules.js')
const { knownRecord, loadSettings } = await import('../src/store/settings.js')
const { defaultSettings } = await import('../src/lib/settings.js')
const { ruleText, rowsNotIn, rowsOf } = await import('../src/lib/rules.js')

beforeEach(() => {
  calls.length = 0
  coreOnDisk = true
  saved = defaultSettings()
  routes = {
    'POST /api/settings': daemonSettings,
    'GET /api/settings': () => json(saved),
    'GET /api/status': () => json({ core: { installed: coreOnDisk }, auth: { logged_in: true } }),
    'GET /api/proxy-groups': () => json([]),
    'GET /api/nodes/meta': () => json({}),
  }
  Object.assign(state, { loggedIn: true, toast: '', failure: '', coreMissingShown: false, proxyBusy: false, autostartBusy: false })
  state.core.installed = true
})

// A page that has read the daemon's record (the defaults).
beforeEach(async () => {
  state.settingsRead = false
  await loadSettings()
  calls.length = 0
})

test('run mode: the current one sends nothing, another one is saved', async () => {
  assert.equal(await pickTunMode('enhanced'), true)
  assert.equal(calls.length, 0)
  assert.equal(state.toast, '')
  const cases = [
    ['mixed', '已切换至 Fake-IP（TUN-混合）模式'],
    ['tun', '已切换至 Fake-IP（TUN）模式'],
    ['enhanced', '已切换至 Fake-IP（增强）模式'],
  ]
  for (const [mode, toast] of cases) {
    const saving = pickTunMode(mode)
    assert.equal(state.toast, toast)
    assert.equal(await saving, true)
    assert.equal(posts().at(-1).tun_mode, mode)
  }
  assert.equal(posts().length, 3)
})

test('the proxy and autostart switches: on, off, refused, no core', async () => {
  const cases = [
    // key, reload calls after success, the toasts on and off
    ['proxy_enabled', ['/api/status', '/api/proxy-groups', '/api/nodes/meta'], '代理服务已成功启动！', '代理服务已安全关闭'],
    ['autostart', ['/api/status'], '已开启开机自启', '已关闭开机自启'],
  ]
  for (const [key, reloads, onToast, offToast] of cases) {
    calls.length = 0
    const flipping = flipSwitch(key)
    assert.equal(state.settings[key], true, key)
    await flipSwitch(key) // pressed again while the first save runs
    await flipping
    await settle()
    assert.equal(posts().length, 1, `${key}: the second press is ignored`)
    assert.equal(posts()[0][key], true)
    assert.equal(state.toast, onToast)
    // read before the save (status, settings), then what the switch changed
    const saveAt = calls.findIndex((c) => c.method === 'POST')
    assert.deepEqual(calls.slice(0, saveAt).map((c) => c.address), ['/api/status', '/api/settings'])
    const after = calls.slice(saveAt + 1).map((c) => c.address)
    assert.deepEqual(after.sort(), [...reloads].sort(), `${key} reloads`)

    await flipSwitch(key)
    assert.equal(state.settings[key], false)
    assert.equal(state.toast, offToast)

    // A start the daemon refuses puts the switch back.
    calls.length = 0
    routes['POST /api/settings'] = () => json({ error: 'core_start_failed', message: '核心启动失败: 就绪检查超时', success: false }, 500)
    routes['GET /api/settings'] = () => json({ ...defaultSettings(), lan_port: 9000 })
    await flipSwitch(key)
    assert.equal(state.settings[key], false, key)
    assert.equal(state.settings.lan_port, 9000, 'the daemon\'s settings came back')
    assert.equal(state.failure, '核心启动失败: 就绪检查超时')
    assert.equal(state[key === 'autostart' ? 'autostartBusy' : 'proxyBusy'], false)
    routes['POST /api/settings'] = daemonSettings
    routes['GET /api/settings'] = () => json(saved)

    // No core in the page's record: nothing is sent.
    calls.length = 0
    state.core.installed = false
    await flipSwitch(key)
    assert.equal(calls.length, 0)
    assert.equal(state.settings[key], false)
    assert.equal(state.coreMissingShown, true)
    assert.equal(state.toast, '请先下载安装 Mihomo 核心')
    state.core.installed = true
    state.coreMissingShown = false
  }
})

test('a core removed behind the page: both switches fall back, the core prompt opens', async () => {
  const cases = [
    // name, what the status read before the save says, the requests
    ['the status says so', false, ['GET /api/status', 'GET /api/settings']],
    // removed between the status read and the save: the daemon refuses it, nothing is read after
    ['the daemon refuses', true, ['GET /api/status', 'GET /api/settings', 'POST /api/settings']],
  ]
  for (const [name, statusSaysInstalled, requests] of cases) {
    saved = { ...defaultSettings(), autostart: true }
    await loadSettings()
    calls.length = 0
    coreOnDisk = false
    routes['GET /api/status'] = () => json({ core: { installed: statusSaysInstalled }, auth: { logged_in: true } })
    state.coreMissingShown = false
    await flipSwitch('proxy_enabled')
    assert.deepEqual(calls.map((c) => `${c.method} ${c.address}`), requests, name)
    assert.equal(state.settings.proxy_enabled, false, name)
    assert.equal(state.settings.autostart, false, name)
    assert.equal(state.unsaved.autostart, true, `${name}: the next save turns it off`)
    assert.equal(state.coreMissingShown, true, name)
    coreOnDisk = true
    state.core.installed = true
  }
})

test('the LAN port field: the rule first, a save only for a new port', async () => {
  const cases = [
    // field value, port in force before, port after, saved
    ['9000', 7893, 9000, true],
    ['80', 9000, 7893, true],
    ['80', 7893, 7893, false],
    ['7893', 7893, 7893, false],
    ['8080.7', 7893, 8080, true],
    ['', 8080, 7893, true],
  ]
  for (const [value, before, after, saved] of cases) {
    // the port in force as the daemon has it
    routes['GET /api/settings'] = () => json({ ...defaultSettings(), lan_port: before })
    await loadSettings()
    calls.length = 0
    assert.equal(await setLanPort(value), true, value)
    assert.equal(state.settings.lan_port, after, value)
    assert.deepEqual(posts().map((b) => b.lan_port), saved ? [after] : [], `${value} over ${before}`)
  }
})

test('three network switches at once go out as one save the daemon takes', async () => {
  const results = [setNetSwitch('block_quic', false), setNetSwitch('enable_ipv6', true), setNetSwitch('block_dot', false)]
  assert.deepEqual(await Promise.all(results), [true, true, true])
  assert.equal(posts().length, 1)
  const { block_quic, enable_ipv6, block_dot } = posts()[0]
  assert.deepEqual({ block_quic, enable_ipv6, block_dot }, { block_quic: false, enable_ipv6: true, block_dot: false })
})

test('rules: loaded texts come back unchanged, empty rows go, MATCH stays', async () => {
  const prepend = ['IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', 'DOMAIN-SUFFIX,example.com,Proxy']
  const append = ['GEOIP,CN,DIRECT', 'MATCH,Proxy']
  routes['GET /api/settings'] = () => json({ ...defaultSettings(), prepend_rules: prepend, append_rules: append })
  await loadSettings()
  calls.length = 0
  // unedited rows give back the very texts: the daemon holds that record, nothing goes out
  assert.equal(await saveRules(), true)
  assert.deepEqual([state.settings.prepend_rules, state.settings.append_rules], [prepend, append])
  assert.deepEqual(posts(), [])
  assert.equal(state.toast, '设置没有变化，无需保存')

  addRule('prepend') // DOMAIN-SUFFIX with no payload: dropped
  addRule('append') // GEOIP,CN,DIRECT
  addRule('append')
  Object.assign(state.appendRows.at(-1), { type: 'MATCH', payload: '', policy: 'REJECT' })
  removeRule('prepend', 1)
  assert.equal(await saveRules(), true)
  assert.equal(posts().length, 1)
  assert.deepEqual(posts()[0].prepend_rules, ['IP-CIDR,192.168.0.0/16,DIRECT,no-resolve'])
  assert.deepEqual(posts()[0].append_rules, [...append, 'GEOIP,CN,DIRECT', 'MATCH,REJECT'])
})

test('rules with a type in another case: read as the core reads them, saved back as they are, never doubled', async () => {
  const prepend = ['domain-suffix,a.example,Proxy', 'Ip-Cidr,10.0.0.0/8,DIRECT,no-resolve']
  const append = ['GEOIP,CN,DIRECT', 'match,DIRECT']
  saved = { ...defaultSettings(), prepend_rules: prepend, append_rules: append }
  // the rows as made from the record the page knows (an earlier test left one unfinished)
  state.prependRows = rowsOf('prepend', knownRecord().prepend_rules)
  state.appendRows = rowsOf('append', knownRecord().append_rules)
  await loadSettings()
  calls.length = 0
  assert.deepEqual(state.appendRows.map((r) => [r.type, r.policy]), [['GEOIP', 'DIRECT'], ['MATCH', 'DIRECT']])
  assert.deepEqual(state.prependRows.map((r) => [r.type, r.payload]), [['DOMAIN-SUFFIX', 'a.example'], ['IP-CIDR', '10.0.0.0/8']])
  assert.deepEqual([rowsNotIn(state.prependRows, prepend), rowsNotIn(state.appendRows, append)], [[false, false], [false, false]], 'none marked')
  assert.equal(await saveRules(), true)
  assert.deepEqual(posts(), [], 'the router holds them')

  // two saves of other rows: the rows as written go with them, and each table keeps one row per rule
  for (const payload of ['b.example', 'c.example']) {
    addRule('prepend')
    state.prependRows.at(-1).payload = payload
    assert.equal(await saveRules(), true, payload)
    assert.deepEqual(posts().at(-1).append_rules, append, payload)
    assert.deepEqual(posts().at(-1).prepend_rules.slice(0, 2), prepend, payload)
    assert.deepEqual(state.appendRows.map(ruleText), append, `${payload}: no row doubled`)
    assert.equal(state.prependRows.length, saved.prepend_rules.length, payload)
  }
  assert.equal(posts().length, 2)
})
