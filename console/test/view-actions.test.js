// The node, service-check and core views' actions against a stand-in for
// the daemon's API that refuses what the daemon refuses (a JSON route
// without a JSON body) and answers as it does (JSON envelopes, plain-text
// failures).
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

const { calls, routes, serve, json, text, sent, until } = await import('./support/api-table.js')
const { dropReply } = await import('./support/keys.js')

const { state } = await import('../src/store/state.js')
const { queueSave } = await import('../src/store/save.js')
const { pingAll, pingGroup, pingNode, switchNode } = await import('../src/store/nodes.js')
const { runCheck, unlock } = await import('../src/store/unlock.js')
const { checkUpdate, coreView, installCore, pingMirrors, restartService } = await import('../src/store/core.js')
const { deleteGeo, downloadOne, downloadTicked, geo, toggleTick } = await import('../src/store/geo.js')
const { defaultSettings } = await import('../src/lib/settings.js')
const { closeFailure } = await import('../src/store/ui.js')
const { SERVICE_IDS } = await import('../src/lib/unlock.js')

let record // the daemon's settings record

const GROUPS = () => [
  { name: 'Proxy', type: 'Selector', now: 'Auto', all: ['Auto', 'HK', 'JP', 'DIRECT'] },
  { name: 'Auto', type: 'URLTest', now: 'JP', all: ['HK', 'JP'] },
  { name: 'Streaming', type: 'Selector', now: 'JP', all: ['JP', 'HK'] },
  { name: 'Games', type: 'Selector', now: 'SG', all: ['SG'] },
]

beforeEach(() => {
  serve({
    'POST /api/settings': () => json({ message: '设置已保存', success: true }),
    'GET /api/proxy-groups': () => json(GROUPS()),
    'GET /api/nodes/meta': () => json({}),
    'GET /api/status': () => json({ core: { installed: true, version: 'Mihomo Meta v1.19.40' }, auth: { logged_in: true } }),
    'GET /api/settings': () => json(record),
  })
  record = { ...defaultSettings(), proxy_enabled: true }
  Object.assign(state, { loggedIn: true, toast: '', failure: '', groups: GROUPS(), selectedGroup: 'Proxy', switchingNode: null })
  state.settings = { ...defaultSettings(), proxy_enabled: true }
  state.settingsRead = true
  state.core.installed = true
  state.delays.clear()
  state.groupTestBusy = false
  unlock.results = {}
  unlock.running = false
  unlock.lastRun = null
  unlock.mode = 'route'
  unlock.node = ''
  coreView.update = { checked: false, remote: '', available: false }
  coreView.progress = { percent: 0, message: '' }
  coreView.mirror = 'auto'
})

test('a node switch shows at once in every group listing the node; success records the manual choice', async () => {
  let answer
  routes['POST /api/proxy-groups/select'] = (b) =>
    new Promise((r) => (answer = () => {
      // the daemon records the choice as a manual one
      record = { ...record, node_select_mode: 'manual', selected_node: b.name }
      r(json({ group: b.group, message: `已成功切换 ${b.group} 为 ${b.name}`, selected: b.name, status: 'success' }))
    }))
  const switching = switchNode('Streaming', 'HK')
  const now = Object.fromEntries(state.groups.map((g) => [g.name, g.now]))
  assert.deepEqual(now, { Proxy: 'HK', Auto: 'HK', Streaming: 'HK', Games: 'SG' }, 'before the daemon answers')
  assert.equal(state.switchingNode, 'HK')
  assert.equal(state.toast, '正在切换 Streaming 至 HK...')
  await until(() => answer)
  answer()
  await switching
  assert.deepEqual(sent('POST /api/proxy-groups/select')[0].body, { group: 'Streaming', name: 'HK' })
  assert.equal(state.toast, '已成功切换为 HK')
  assert.equal(state.switchingNode, null)
  // The next settings save carries the choice the daemon recorded.
  state.settings.block_quic = false
  assert.equal(await queueSave(), true)
  const saved = sent('POST /api/settings')[0].body
  assert.equal(saved.node_select_mode, 'manual')
  assert.equal(saved.selected_node, 'HK')
  await until(() => sent('GET /api/proxy-groups').length === 1)
})

test('a refused node switch shows the reason and then what the core really has', async () => {
  const cases = [
    [() => text('服务繁忙：后台任务已满，请稍后重试', 503), '切换失败: 服务繁忙：后台任务已满，请稍后重试'],
    [() => new Response('', { status: 422 }), '切换失败: HTTP 422'],
    // its reply lost: the one the router kept says why
    [() => dropReply(text('服务繁忙：后台任务已满，请稍后重试', 503)), '切换失败: 服务繁忙：后台任务已满，请稍后重试'],
  ]
  for (const [reply, toast] of cases) {
    calls.length = 0
    state.groups = GROUPS()
    routes['POST /api/proxy-groups/select'] = reply
    await switchNode('Streaming', 'HK')
    assert.equal(state.failure, toast)
    assert.equal(sent('GET /api/proxy-groups').length, 1, 'the groups are reloaded before the switch ends')
    assert.equal(state.groups.find((g) => g.name === 'Streaming').now, 'JP', 'the core’s choice, not the click')
    assert.equal(state.switchingNode, null)
    assert.equal(state.settings.node_select_mode, 'auto')
  }
})

test('group delay test: every member measured, missing ones failed; one not run keeps the earlier delays', async () => {
  const proxy = state.groups[0]
  routes['POST /api/nodes/ping'] = () => json({ Auto: 88, HK: 0 })
  await pingGroup(proxy)
  assert.deepEqual(sent('POST /api/nodes/ping')[0].body, { group: 'Proxy' })
  assert.deepEqual(Object.fromEntries(state.delays), { Auto: 88, HK: -1, JP: -1 })
  assert.equal(state.toast, '测速完成')

  routes['POST /api/nodes/ping'] = () => new Response('', { status: 500 })
  await pingGroup(proxy)
  assert.deepEqual(Object.fromEntries(state.delays), { Auto: 88, HK: -1, JP: -1 })
  assert.equal(state.failure, '测速失败: 500')
  assert.equal(state.groupTestBusy, false)

  // the router could not run it (core off or starting: none named), told in a reply that came or was kept
  for (const reply of [() => json({}), () => json({ Other: 12 }), () => dropReply(json({}))]) {
    const failure = '测速未进行：代理核心未运行或正在启动，之前的延迟保留'
    state.toast = ''
    routes['POST /api/nodes/ping'] = reply
    await pingGroup(proxy)
    assert.deepEqual(Object.fromEntries(state.delays), { Auto: 88, HK: -1, JP: -1 }, 'no invented timeouts')
    assert.equal(state.failure, failure)
    state.failure = ''
    assert.notEqual(state.toast, '测速完成')
  }

  calls.length = 0
  let release
  routes['POST /api/nodes/ping'] = () => new Promise((r) => (release = () => r(json({}))))
  const first = pingGroup(proxy)
  assert.deepEqual(Object.fromEntries(state.delays), { Auto: -2, HK: -2, JP: -2 }, 'testing while it runs')
  await pingGroup(state.groups[1])
  await pingAll()
  await until(() => release)
  release()
  await first
  assert.equal(sent('POST /api/nodes/ping').length, 1, 'no second test while one runs')
  calls.length = 0
  await pingGroup({ name: 'Empty', all: ['DIRECT', 'REJECT'] })
  assert.equal(calls.length, 0)
})

test('all-node test replaces every known delay; a single test marks its node', async () => {
  state.delays.set('Old', 50)
  routes['POST /api/nodes/ping'] = (b) => json(b === undefined ? { HK: 70, JP: -1 } : { [b.name]: 33 })
  await pingAll()
  assert.equal(sent('POST /api/nodes/ping')[0].body, undefined, 'no body: every node')
  assert.deepEqual(Object.fromEntries(state.delays), { HK: 70, JP: -1 })
  await pingNode('SG')
  assert.equal(state.delays.get('SG'), 33)
  // a timeout measured by a running core counts; one while the core is off or starting does not
  for (const [openclash, want] of [
    [{ running: true, starting: false }, -1],
    [{ running: false, starting: false }, 33],
    [{ running: true, starting: true }, 33],
  ]) {
    state.delays.set('SG', 33)
    routes['GET /api/status'] = () => json({ core: { installed: true }, openclash })
    routes['POST /api/nodes/ping'] = (b) => json({ [b.name]: -1 })
    await pingNode('SG')
    assert.equal(state.delays.get('SG'), want, JSON.stringify(openclash))
  }
  routes['POST /api/nodes/ping'] = () => json({})
  await pingNode('SG')
  assert.equal(state.delays.get('SG'), 33, 'a reply without the node: not run')
  routes['POST /api/nodes/ping'] = (b) => json({ [b.name]: 33 })
  routes['POST /api/nodes/ping'] = () => text('服务繁忙', 503)
  await pingAll()
  assert.equal(state.failure, '测速请求异常')
  assert.equal(state.delays.get('HK'), 70, 'a failed all-node test forgets nothing')
})

test('service check: no request without the proxy or without a chosen node', async () => {
  routes['POST /api/service-probe'] = () => json([])
  state.settings.proxy_enabled = false
  await runCheck()
  assert.equal(state.toast, '请先开启代理并确保核心运行')
  state.settings.proxy_enabled = true
  unlock.mode = 'node'
  await runCheck(['google'])
  assert.equal(state.toast, '请先选择出口节点')
  assert.equal(calls.length, 0)
})

test('service check: a full run through the current route', async () => {
  let answer
  routes['POST /api/service-probe'] = () => new Promise((r) => (answer = r))
  const run = runCheck()
  assert.equal(unlock.running, true)
  assert.ok(SERVICE_IDS.every((id) => unlock.results[id].status === 'testing'))
  await until(() => answer)
  const rows = SERVICE_IDS.filter((id) => id !== 'discord').map((name, i) => ({
    name,
    status: i % 3 === 0 ? 'available' : i % 3 === 1 ? 'restricted' : 'blocked',
    region: 'HK',
    delay: 120,
    'checked-at': 1,
  }))
  answer(json(rows))
  await run
  assert.deepEqual(sent('POST /api/service-probe')[0].body, { 'proxy-name': '', names: [], timeout: 10000 })
  assert.equal(unlock.results.google.status, 'available')
  assert.equal(unlock.results.discord, undefined, 'a service the reply left out is not left "testing"')
  assert.equal(state.toast, '检测完成：可用 4 · 其它 8')
  assert.equal(unlock.lastRun.exit, 'Proxy → Auto → JP')
  assert.equal(unlock.running, false)
})

test('service check through a node: 409 with a message brings the previous results back', async () => {
  unlock.mode = 'node'
  unlock.node = 'HK'
  unlock.results = { google: { name: 'google', status: 'available', delay: 90 } }
  routes['POST /api/service-probe'] = () =>
    json({ error: '', message: '指定节点检测通道未就绪，请重启一次代理后再试（核心拒绝切换节点）', success: false }, 409)
  await runCheck(['google', 'github'])
  assert.deepEqual(sent('POST /api/service-probe')[0].body, { 'proxy-name': 'HK', names: ['google', 'github'], timeout: 10000 })
  assert.equal(state.failure, '指定节点检测通道未就绪，请重启一次代理后再试（核心拒绝切换节点）')
  assert.deepEqual(unlock.results, { google: { name: 'google', status: 'available', delay: 90 } })
  assert.equal(unlock.lastRun, null)

  const cases = [
    [() => text('服务繁忙：后台任务已满，请稍后重试', 503), '服务繁忙：后台任务已满，请稍后重试'],
    [() => new Response('', { status: 500 }), '检测请求失败: 500'],
    [() => json({ not: 'a list' }), '检测请求失败: 200'],
    // its reply lost: the one the router kept says why
    [() => dropReply(text('服务繁忙：后台任务已满，请稍后重试', 503)), '服务繁忙：后台任务已满，请稍后重试'],
  ]
  for (const [reply, toast] of cases) {
    routes['POST /api/service-probe'] = reply
    await runCheck(['google'])
    assert.equal(state.failure, toast)
    assert.equal(unlock.results.google.status, 'available')
  }
  routes['POST /api/service-probe'] = () => json([{ name: 'github', status: 'timeout', delay: 0, 'checked-at': 2 }])
  await runCheck(['google', 'github'])
  assert.equal(unlock.results.google.status, 'available', 'left out of the reply: the previous result')
  assert.equal(unlock.results.github.status, 'timeout')
  assert.equal(unlock.lastRun.exit, 'HK')
})

test('install: the bar follows this run only and is never 100 before the reply', async () => {
  const polls = [
    { status: 'installed', message: '已安装 Mihomo v1.19.0（旧）', percent: 100 },
    { status: 'fetching_release', message: '查询最新 Release...', percent: 10 },
    { status: 'downloading', message: '正在下载: 60%', percent: 60 },
    { status: 'downloading', message: '尝试加速源 2/9', percent: 40 },
    { status: 'extracting', message: '正在解压并写入磁盘...', percent: 100 },
  ]
  const seen = []
  let finish
  const replied = new Promise((r) => (finish = r))
  routes['GET /api/core/progress'] = () => {
    seen.push(coreView.progress.percent)
    const next = polls.shift()
    if (polls.length === 0) finish()
    return json(next || { status: 'installed', message: 'x', percent: 100 })
  }
  routes['POST /api/core/install'] = () =>
    replied.then(() => until(() => seen.length === 6)).then(() => json({ arch: 'x86_64', message: '已安装 Mihomo v1.19.40', skipped: false, success: true }))
  const install = installCore(false)
  assert.deepEqual({ ...coreView.progress }, { percent: 5, message: '正在连接下载源...' })
  await install
  assert.deepEqual(seen, [5, 5, 10, 60, 60, 99], 'the percent each poll found on the page')
  assert.deepEqual(sent('POST /api/core/install')[0].body, { mirror: 'auto', force: false })
  assert.deepEqual({ ...coreView.progress }, { percent: 100, message: '已安装 Mihomo v1.19.40' })
  assert.equal(coreView.installing, false)
  assert.ok(sent('GET /api/status').length >= 1, 'the status is reloaded')
  const polled = sent('GET /api/core/progress').length
  await new Promise((r) => setTimeout(r, 900))
  assert.equal(sent('GET /api/core/progress').length, polled, 'the poll stops with the install')
})

test('install: refused and failed runs', async () => {
  coreView.update = { checked: true, remote: 'v1.19.40', available: false }
  await installCore(false)
  assert.equal(state.toast, '核心已是最新版本，无需重复下载')
  assert.equal(calls.length, 0)

  routes['GET /api/core/progress'] = () => json({ status: 'idle', message: 'No ongoing task', percent: 0 })
  const cases = [
    [() => json({ error: '拒绝使用未在安全白名单内的核心加速源', message: '拒绝使用未在安全白名单内的核心加速源', success: false }, 500), '拒绝使用未在安全白名单内的核心加速源'],
    [() => text('服务繁忙：后台任务已满，请稍后重试', 503), '服务繁忙：后台任务已满，请稍后重试'],
    [() => json({ success: false }, 500), '下载失败，请测速后换源或选「智能选择」'],
  ]
  for (const [reply, message] of cases) {
    routes['POST /api/core/install'] = reply
    await installCore(true)
    assert.deepEqual({ ...coreView.progress }, { percent: 0, message })
    assert.equal(state.failure, message)
  }
  // its reply lost: the one the router kept says why
  routes['POST /api/core/install'] = () => dropReply(json({ error: '下载失败，HTTP 404', message: '下载失败，HTTP 404', success: false }, 500))
  await installCore(true)
  assert.equal(state.failure, '下载失败，HTTP 404')
  assert.equal(coreView.installing, false)
  assert.equal(sent('POST /api/core/install').length, cases.length + 1, 'none sent again')
})

test('update check: the newest version, or why it failed', async () => {
  routes['GET /api/core/check-update'] = () => json({ installed: true, remote_version: 'v1.19.40', update_available: true })
  await checkUpdate()
  assert.deepEqual({ ...coreView.update }, { checked: true, remote: 'v1.19.40', available: true })
  assert.equal(state.toast, '发现新版本: v1.19.40')
  coreView.mirror = 'https://ghfast.top/'
  routes['GET /api/core/check-update?mirror=https%3A%2F%2Fghfast.top%2F'] = () =>
    json({ remote_version: 'v1.19.40', update_available: false })
  await checkUpdate()
  assert.equal(state.toast, '当前已是最新版本 (v1.19.40)')
  const cases = [
    [() => json({ error: '构建客户端失败', message: '构建客户端失败', success: false }, 502), '构建客户端失败'],
    [() => new Response('', { status: 502 }), '检查更新失败: HTTP 502'],
    [() => text('服务繁忙', 503), '服务繁忙'],
    [() => Promise.reject(new TypeError('Failed to fetch')), '检查更新网络异常: 无法连接到路由器'],
  ]
  for (const [reply, toast] of cases) {
    routes['GET /api/core/check-update?mirror=https%3A%2F%2Fghfast.top%2F'] = reply
    await checkUpdate()
    assert.equal(state.failure, toast)
    assert.equal(coreView.checking, false)
  }
})

test('mirror test ranks the rows; restart failures say why', async () => {
  coreView.mirrors = ['a', 'b', 'c'].map((id) => ({ id, name: id, url: `https://${id}/`, delay: undefined }))
  routes['POST /api/core/mirrors/ping'] = () =>
    json([{ delay: 120, id: 'a' }, { delay: -1, id: 'b' }, { id: 'c' }].map((r) => ({ ...r, name: r.id, url: '' })))
  await pingMirrors()
  assert.deepEqual(coreView.mirrors.map((m) => [m.id, m.delay]), [['a', 120], ['b', -1], ['c', undefined]])
  assert.equal(state.toast, '节点测速完成')

  routes['POST /api/service/restart'] = () => text('核心未安装：请先在本插件内下载 Mihomo 核心', 500)
  await restartService()
  assert.equal(state.failure, '核心未安装：请先在本插件内下载 Mihomo 核心')
  routes['POST /api/service/restart'] = () => json({ message: '启动成功', success: true })
  await restartService()
  assert.equal(state.toast, '服务重启完成！')
  assert.equal(coreView.restarting, false)
})

test('a geo delete the owner cancels sends nothing', async () => {
  routes['POST /api/geo/delete'] = () => json({ message: 'geoip.dat 已成功删除以释放存储空间', success: true })
  routes['GET /api/geo/status'] = () => json([])
  const asked = []
  await deleteGeo('geoip.dat', (q) => asked.push(q) && false)
  assert.deepEqual(asked, ['确定要删除 geoip.dat 吗？'])
  assert.equal(calls.length, 0)
  await deleteGeo('geoip.dat', () => true)
  assert.deepEqual(sent('POST /api/geo/delete')[0].body, { filename: 'geoip.dat' })
  assert.equal(state.toast, 'geoip.dat 已删除')
  assert.equal(sent('GET /api/geo/status').length, 1)
})

test('one geo file: done only when the update says it wrote it', async () => {
  routes['GET /api/geo/status'] = () => json([])
  const cases = [
    // the update's message, the passing line, the failure shown until closed
    ['成功更新 1 个指定的 GEO 规则与 IP 库', 'geoip.dat 下载完成！', ''],
    // Written nowhere: the daemon still answers 200 with the count 0.
    ['成功更新 0 个指定的 GEO 规则与 IP 库', '', 'geoip.dat 下载失败'],
    ['成功更新 0 个指定的 GEO 规则与 IP 库；geoip.dat 未更新：符号链接指向的 /tmp/geo/geoip.dat 不存在',
      '', 'geoip.dat 未更新：符号链接指向的 /tmp/geo/geoip.dat 不存在'],
  ]
  for (const [message, passing, failure] of cases) {
    closeFailure()
    routes['POST /api/geo/update'] = () => json({ message, success: true })
    await downloadOne('geoip.dat')
    assert.deepEqual([state.toast, state.failure], [passing, failure], message)
    assert.deepEqual(sent('POST /api/geo/update').at(-1).body, { files: ['geoip.dat'] })
  }
  assert.equal(sent('GET /api/geo/status').length, cases.length)
})

test('ticked geo files: a refusal stays on screen with its reason', async () => {
  routes['GET /api/geo/status'] = () => json([])
  toggleTick('geoip.dat')
  toggleTick('geosite.dat')
  const refused = '成功更新 1 个指定的 GEO 规则与 IP 库；geoip.dat 未更新：符号链接指向的 /tmp/geo/geoip.dat 不存在'
  const cases = [
    // message, the passing line, the failure shown until closed
    ['成功更新 2 个指定的 GEO 规则与 IP 库', '成功更新 2 个指定的 GEO 规则与 IP 库', ''],
    [refused, '', refused],
    ['', '选中的规则库更新成功', ''],
  ]
  for (const [message, passing, failure] of cases) {
    closeFailure()
    routes['POST /api/geo/update'] = () => json({ message, success: true })
    await downloadTicked()
    assert.deepEqual([state.toast, state.failure], [passing, failure], message)
    assert.deepEqual(sent('POST /api/geo/update').at(-1).body, { files: ['geosite.dat', 'geoip.dat'] })
    assert.equal(geo.batch, false)
  }
  assert.equal(sent('GET /api/geo/status').length, cases.length)
  geo.ticked.clear()
})
