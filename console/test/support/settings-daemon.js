// A stand-in for the daemon's settings routes, for the tests of the save
// pipeline. It holds a record as the real one does: GET answers it, a POST
// replaces it whole (absent keys take their defaults), a failed start
// leaves it with the proxy off, a record asking for the proxy or autostart
// without a core is refused unsaved, and a proxy-on record naming a rule
// target the subscription lacks is refused with the rule's place. The
// status says whether a core start is under way. The settings routes give
// the record's revision as their ETag and refuse a save whose If-Match
// names another (412), as the daemon does, and keyed writes are kept and
// answered again as the daemon does (support/keys.js, as `keyed`: every
// reply carries X-Zarn-Revision with the record's revision). Importing it
// puts the page's `window` and `fetch` in place.
import assert from 'node:assert/strict'
import { KeyedDaemon, withSignal } from './keys.js'

export const listeners = []
globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '?token=tok-1', pathname: '/' },
  history: { state: null, replaceState() {} },
  addEventListener: (type, fn) => listeners.push({ type, fn }),
}
globalThis.window.parent = { name: 'the router page' }

const { defaultSettings } = await import('../../src/lib/settings.js')

export const OWNER = {
  ...defaultSettings(),
  proxy_enabled: true,
  lan_port: 7900,
  prepend_rules: ['DOMAIN-SUFFIX,a.example,Proxy', 'DOMAIN-SUFFIX,b.example,DIRECT', 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'],
  append_rules: ['GEOIP,CN,DIRECT', 'MATCH,Proxy'],
}

export const calls = []
/**
 * The router: SAVED its record; ANSWER per route ("POST /api/settings"), a
 * function answering instead of the daemon; START_FAILS: a proxy-on save
 * fails to start the core; CORE: a core is installed; STARTING: the status
 * says a start is under way.
 */
export const router = { saved: null, answer: {}, startFails: false, core: true, starting: false, rev: 1, tags: true }
const RUN = '0a1b2c3d'
const tag = () => `"${keyed.run}.${router.rev}"`
// the ETag header, unless the router plays a daemon that gives none
const tagged = () => (router.tags ? { ETag: tag() } : {})
/** The router's record changes (another page saves): a new revision. */
export function storeElsewhere(record) {
  router.saved = record
  router.rev++
}
// What the subscription names: a rule with another target is refused with a proxy-on record.
const TARGETS = ['Proxy', 'DIRECT', 'REJECT', 'HK 01']
export const json = (v, status = 200, headers = {}) =>
  new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json', ...headers } })
const KEYS = Object.keys(defaultSettings())

function postSettings(body, ifMatch) {
  if (ifMatch && ifMatch !== '*' && ifMatch !== tag()) {
    return json({ message: '设置已在其他页面或设备上更改，请刷新后再保存', success: false }, 412, { ETag: tag() })
  }
  const unknown = Object.keys(body).filter((k) => !KEYS.includes(k))
  if (unknown.length > 0 || Object.values(body).some((v) => v === null)) return json({ error: 'bad' }, 422)
  if ((body.proxy_enabled || body.autostart) && !router.core) {
    return json({ error: 'core_missing', message: '尚未安装 Mihomo 核心，请先到「核心管理」下载安装后再开启代理或自启', success: false }, 400)
  }
  const record = { ...defaultSettings(), ...body }
  const held = new Set([...router.saved.prepend_rules, ...router.saved.append_rules])
  const strayIn = (list) => list.findIndex((r) => !held.has(r) && !TARGETS.includes(r.split(',').at(-1)))
  const [where, list] = strayIn(record.prepend_rules) >= 0 ? ['前置', record.prepend_rules] : ['后置', record.append_rules]
  const n = strayIn(list)
  if (record.proxy_enabled && n >= 0) {
    const target = list[n].split(',').at(-1)
    return json({ message: `设置未保存：${where}规则第 ${n + 1} 条 "${list[n]}" 核心无法加载：目标 ${target} 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标`, success: false }, 422)
  }
  storeElsewhere(record)
  if (body.proxy_enabled && router.startFails) {
    router.saved.proxy_enabled = false
    router.rev++
    return json({ error: 'core_start_failed', message: '核心转发端口 7892 未能监听', success: false }, 500, tagged())
  }
  return json({ message: body.proxy_enabled ? '代理服务已成功启动！' : '配置已保存。', success: true }, 200, tagged())
}

/** The daemon's own answer to a request. */
export function daemon(method, path, body, ifMatch) {
  if (method === 'GET' && path === '/api/settings') return json(router.saved, 200, tagged())
  if (method === 'GET' && path === '/api/proxy-groups') return json([])
  if (method === 'GET' && path === '/api/nodes/meta') return json({})
  if (method === 'GET' && path === '/api/status') {
    const openclash = { running: router.saved.proxy_enabled, starting: router.starting }
    return json({ core: { installed: router.core }, auth: { logged_in: true }, openclash })
  }
  if (method === 'POST' && path === '/api/settings') return postSettings(body, ifMatch)
  return new Response('404 Not Found', { status: 404 })
}

/** The daemon's keys: the outcome of each keyed write, GET /api/outcome (support/keys.js). */
export const keyed = new KeyedDaemon(RUN, (call) => call.answer(), () => router.rev)

/** The daemon starts again as run RUN: every key forgotten, the record's revisions of the new run. */
export function restartDaemon(run) {
  keyed.restart(run)
  router.rev = 1
}

globalThis.fetch = async (address, init) => {
  const body = init.body === undefined ? undefined : JSON.parse(init.body)
  const ifMatch = init.headers.get('If-Match')
  const key = init.headers.get('Idempotency-Key')
  const call = { method: init.method, address, body, auth: init.headers.get('Authorization'), signal: init.signal, ifMatch, key }
  calls.push(call)
  const special = router.answer[`${init.method} ${address}`]
  // (a test may lose the outcome route's replies on their way)
  if (special && address === '/api/outcome') return special(call)
  call.answer = () => (special ? special(call) : daemon(init.method, address, body, ifMatch))
  return withSignal(init.signal, keyed.fetch({ method: init.method, address, headers: init.headers, body: init.body, answer: call.answer }))
}

export const posts = () => calls.filter((c) => c.method === 'POST' && c.address === '/api/settings').map((c) => c.body)
export const gets = (address) => calls.filter((c) => c.method === 'GET' && c.address === address)
export const until = async (cond, what) => {
  const limit = Date.now() + 10000
  while (!cond()) {
    assert.ok(Date.now() < limit, `waited for ${what}`)
    await new Promise((r) => setTimeout(r, 5))
  }
}
/** The record as saved, with one field changed. */
export const withChange = (record, key, value) => ({ ...record, [key]: value })

const { state } = await import('../../src/store/state.js')
const { knownRecord } = await import('../../src/store/settings.js')
const { rowsOf } = await import('../../src/lib/rules.js')

/** A fresh page on a router holding the owner's record: nothing read, defaults shown. */
export function freshPage() {
  calls.length = 0
  keyed.restart(RUN)
  keyed.seen.length = 0
  Object.assign(router, { saved: structuredClone(OWNER), answer: {}, startFails: false, core: true, starting: false, tags: true })
  router.rev++
  Object.assign(state, { loggedIn: true, toast: '', failure: '', proxyBusy: false, settingsRead: false, tokenRefused: false })
  state.settings = defaultSettings()
  // the rows as the page made them from the record it last knew
  state.prependRows = rowsOf('prepend', knownRecord().prepend_rules)
  state.appendRows = rowsOf('append', knownRecord().append_rules)
  state.refusedRule = null
  state.coreStarting = false
  state.core.installed = true
}
