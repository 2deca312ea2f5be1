// Work that began before the page was opened and ends while it is open: a
// core install (followed through the progress route) and a core start
// (followed through the status), against a stand-in for those routes
// that answers as the daemon does.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '', pathname: '/' },
  addEventListener() {},
}

const calls = []
let routes = {}
globalThis.fetch = async (address, init) => {
  calls.push(`${init.method} ${address}`)
  const handler = routes[`${init.method} ${address}`]
  if (!handler) return new Response('404 Not Found', { status: 404 })
  return handler()
}
const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const count = (route) => calls.filter((c) => c === route).length
const until = async (cond, what) => {
  const limit = Date.now() + 10000
  while (!cond()) {
    if (Date.now() > limit) assert.fail(`waited for ${what}`)
    await new Promise((r) => setTimeout(r, 5))
  }
}

const { state } = await import('../src/store/state.js')
const { coreView, followInstall, installCore } = await import('../src/store/core.js')
const { followProxyStart } = await import('../src/store/follow.js')
const { loadSettings } = await import('../src/store/settings.js')
const { defaultSettings } = await import('../src/lib/settings.js')

// The progress route's answers one after another; the last one repeats.
function progressSequence(replies) {
  const queue = [...replies]
  return () => json(queue.length > 1 ? queue.shift() : queue[0])
}
const active = (percent, message = '正在下载') => ({ status: 'downloading', message, percent })

beforeEach(() => {
  calls.length = 0
  routes = {
    'GET /api/status': () => json({ core: { installed: true, version: 'Mihomo Meta v1.19.40' }, auth: { logged_in: true } }),
  }
  Object.assign(state, { loggedIn: true, toast: '', failure: '', tokenRefused: false, proxyBusy: false })
  state.core.installed = false
  coreView.installing = false
  coreView.progress = { percent: 0, message: '' }
  coreView.update = { checked: true, remote: 'v1.19.40', available: true }
})

test('an install already running when the page opens: its progress shows and its end is taken', async () => {
  const cases = [
    // progress answers, how it ends: [percent, passing line, failure], the status read again
    [[active(20), active(60), { status: 'installed', message: '已安装 Mihomo v1.19.40', percent: 100 }], [100, '已安装 Mihomo v1.19.40', ''], true],
    [[active(20), { status: 'error', message: '下载失败，HTTP 404', percent: 20 }], [0, '', '下载失败，HTTP 404'], false],
    // one mirror failed, the next one is tried: the run goes on
    [[active(20), { status: 'error', message: '下载失败，HTTP 502', percent: 20 }, active(5, '尝试加速源 2/9'), active(60),
      { status: 'installed', message: '已安装（源: 2）', percent: 100 }], [100, '已安装（源: 2）', ''], true],
  ]
  for (const [replies, [percent, toast, failure], installed] of cases) {
    calls.length = 0
    state.failure = ''
    state.core.installed = false
    routes['GET /api/core/progress'] = progressSequence(replies)
    const following = followInstall()
    await new Promise((r) => setTimeout(r, 0))
    assert.equal(coreView.installing, true, 'the install button is held')
    assert.equal(coreView.progress.percent, 20)
    await following
    assert.equal(coreView.installing, false)
    assert.deepEqual([coreView.progress.percent, state.toast, state.failure], [percent, toast, failure])
    assert.equal(count('GET /api/status'), installed ? 1 : 0)
    assert.equal(state.core.installed, installed)
    if (installed) assert.equal(coreView.update.available, false)
  }
})

test('no install running: nothing is followed', async () => {
  for (const reply of [{ status: 'idle', message: 'No ongoing task', percent: 0 }, { status: 'installed', message: 'x', percent: 100 }]) {
    calls.length = 0
    routes['GET /api/core/progress'] = () => json(reply)
    await followInstall()
    assert.equal(coreView.installing, false)
    assert.equal(count('GET /api/core/progress'), 1)
  }
})

test('an install refused because another one runs follows that one', async () => {
  routes['POST /api/core/install'] = () =>
    json({ error: '已有核心安装任务正在进行，请稍后再试', message: '已有核心安装任务正在进行，请稍后再试', success: false }, 500)
  routes['GET /api/core/progress'] = progressSequence([active(40), active(70), { status: 'installed', message: '已安装', percent: 100 }])
  await installCore(true)
  assert.equal(coreView.installing, false)
  assert.deepEqual({ ...coreView.progress }, { percent: 100, message: '已安装' })
  assert.equal(state.core.installed, true)
})

test('a start begun before the page: followed through the status to its end, which is shown', async () => {
  const cases = [
    // name, the status's "starting" one read after another, the record once it says no more, seen, passing line, failure
    ['the daemon gives up', [true, false], { proxy_enabled: false }, true, '', '代理服务没能启动，路由器已将它关闭'],
    ['the core comes up', [true, false], {}, true, '代理服务已成功启动！', ''],
    // a running core whose node list fails is no start: nothing is followed
    ['a core running, its node list failing', [false], {}, false, '', ''],
  ]
  for (const [name, starting, recordAfter, seen, toast, failure] of cases) {
    calls.length = 0
    Object.assign(state, { toast: '', failure: '', proxyBusy: false, settingsRead: false })
    let record = { ...defaultSettings(), proxy_enabled: true, lan_port: 7900 }
    const left = [...starting]
    routes['GET /api/status'] = () => {
      const now = left.length > 1 ? left.shift() : left[0]
      if (!now) record = { ...record, ...recordAfter }
      return json({ core: { installed: true }, auth: { logged_in: true }, openclash: { running: !now && record.proxy_enabled, starting: now } })
    }
    routes['GET /api/settings'] = () => json(record)
    routes['GET /api/nodes/meta'] = () => json({ error: '核心 API 无响应' }, 503)
    await loadSettings()
    state.coreStarting = starting[0] // as the page's first status read said
    calls.length = 0
    const following = followProxyStart()
    if (seen) await until(() => state.proxyBusy, `${name}: the switch says it is starting`)
    await following
    assert.equal(state.proxyBusy, false, name)
    assert.equal(state.settings.proxy_enabled, record.proxy_enabled, name)
    assert.equal(state.settings.lan_port, 7900, name)
    assert.deepEqual([state.toast, state.failure], [toast, failure], name)
    assert.equal(count('GET /api/status'), seen ? starting.length : 0, `${name}: the status read until the start ended`)
    assert.equal(count('GET /api/nodes/meta'), 0, `${name}: the node list says nothing about a start`)
  }
})
