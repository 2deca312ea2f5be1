// Actions whose reply is lost, or that race another page: the reply the
// router kept settles a lost one as one that came (a stand-in for the
// daemon's API that keeps keyed writes as it does, and the records the
// views read: groups, account, install progress, geo rows).
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

const { calls, daemon, routes, serve, json, sent, until } = await import('./support/api-table.js')
const { dropReply } = await import('./support/keys.js')

const { state } = await import('../src/store/state.js')
const { switchNode } = await import('../src/store/nodes.js')
const { loadGroups, syncSubscription } = await import('../src/store/groups.js')
const { coreView, installCore } = await import('../src/store/core.js')
const { downloadOne, geo } = await import('../src/store/geo.js')
const { notes } = await import('../src/store/notes.js')
const { t } = await import('../src/store/ui.js')
// what a note says in the page's language
const said = (note) => (note ? t(note.key, note.params) : '')
const { defaultSettings } = await import('../src/lib/settings.js')

let router // what the stand-in daemon holds
const groups = () => [{ name: 'Proxy', type: 'Selector', now: router.now, all: ['HK', 'JP', 'SG'] }]
const status = () =>
  json({ core: { installed: router.installed }, openclash: { running: true, starting: false }, auth: router.auth })

beforeEach(() => {
  router = { now: 'HK', installed: false, auth: { logged_in: true, email: 'a@x', last_subscribe_time: null } }
  serve({
    'GET /api/proxy-groups': () => json(groups()),
    'GET /api/nodes/meta': () => json({}),
    'GET /api/status': status,
    'POST /api/settings': () => json({ success: true }),
  })
  Object.assign(state, { booted: true, loggedIn: true, toast: '', failure: '', switchingNode: null, syncBusy: false })
  state.account = { ...state.account, email: 'a@x' }
  state.groups = groups()
  state.settings = { ...defaultSettings(), proxy_enabled: true }
  state.settingsRead = true
  notes.account = null
  notes.choice = null
})

test('two choices on one group go out in the order clicked; the router ends on the last', async () => {
  const answers = []
  routes['POST /api/proxy-groups/select'] = (b) =>
    new Promise((r) => answers.push(() => ((router.now = b.name), r(json({ status: 'success' })))))
  const first = switchNode('Proxy', 'JP')
  await until(() => answers.length === 1)
  const second = switchNode('Proxy', 'SG')
  assert.equal(state.groups[0].now, 'SG', 'the last click shows at once')
  await new Promise((r) => setTimeout(r, 20))
  assert.equal(sent('POST /api/proxy-groups/select').length, 1, 'the second waits for the first')
  answers[0]()
  await until(() => answers.length === 2)
  answers[1]()
  await Promise.all([first, second])
  assert.deepEqual(sent('POST /api/proxy-groups/select').map((c) => c.body.name), ['JP', 'SG'])
  assert.equal(router.now, 'SG')
  assert.equal(state.toast, '已成功切换为 SG')
  assert.equal(state.groups[0].now, 'SG')
  assert.equal(notes.choice, null, 'the page’s own choice is not named as made elsewhere')
})

test('a choice made elsewhere once the page’s own has been read back is named, with delays still being read', async () => {
  routes['POST /api/proxy-groups/select'] = (b) => ((router.now = b.name), json({ status: 'success' }))
  const delays = []
  routes['GET /api/nodes/meta'] = () => new Promise((r) => delays.push(() => r(json({}))))
  const own = switchNode('Proxy', 'JP')
  await until(() => delays.length === 1)
  assert.equal(state.groups[0].now, 'JP', 'the page’s own choice read back')
  router.now = 'SG' // another device
  const named = loadGroups({ named: true })
  await until(() => state.groups[0].now === 'SG')
  assert.equal(said(notes.choice), 'Proxy 已在其他页面或设备上切换为 SG')
  routes['GET /api/nodes/meta'] = () => json({})
  for (const answer of delays.splice(0)) answer()
  await Promise.all([own, named])
})

test('a sync whose reply is lost is settled by the reply the router kept', async () => {
  routes['POST /api/subscribe/fetch'] = () => dropReply(json({ status: 'success' }))
  assert.equal(await syncSubscription(), true)
  assert.equal(state.failure, '')
  assert.equal(state.toast, '订阅同步成功，已自动更新节点！')
  assert.ok(sent('GET /api/proxy-groups').length >= 1, 'the nodes are read again')
  assert.equal(sent('POST /api/subscribe/fetch').length, 1, 'not sent again')
})

test('a sync never runs for another account than the one shown', async () => {
  routes['POST /api/subscribe/fetch'] = () => json({ status: 'success' })
  router.auth = { logged_in: true, email: 'b@x' }
  assert.equal(await syncSubscription(), false)
  assert.equal(sent('POST /api/subscribe/fetch').length, 0)
  assert.equal(state.account.email, 'b@x')
  assert.equal(said(notes.account), '已在其他页面或设备上切换为账号 b@x')
  router.auth = { logged_in: false, email: '' }
  assert.equal(await syncSubscription(), false)
  assert.equal(sent('POST /api/subscribe/fetch').length, 0)
  assert.equal(state.loggedIn, false)
  assert.equal(said(notes.account), '已在其他页面或设备上退出登录')
})

test('an install whose reply is lost ends on the reply the router kept; one refused while another runs, on that run’s outcome', async () => {
  const ended = { status: 'installed', message: '已安装 Mihomo v1.19.41', percent: 100 }
  const cases = [
    // the progress stands at the previous run's end all along: only the kept reply says this one's
    ['lost', () => ((router.installed = true), dropReply(json({ message: '已安装 Mihomo v1.19.41', success: true }))), [ended]],
    [
      'refused',
      () => json({ error: '已有核心安装任务正在进行，请稍后再试', message: '已有核心安装任务正在进行，请稍后再试', success: false }, 500),
      [{ status: 'downloading', message: '正在下载', percent: 40 }, ended],
    ],
  ]
  for (const [what, reply, progress] of cases) {
    router.installed = false
    state.core.installed = false
    state.failure = ''
    const steps = [...progress]
    routes['GET /api/core/progress'] = () => {
      const step = steps.length > 1 ? steps.shift() : steps[0]
      if (step.status === 'installed' && what === 'refused') router.installed = true
      return json(step)
    }
    routes['POST /api/core/install'] = reply
    await installCore(true)
    assert.equal(state.failure, '', what)
    assert.equal(state.toast, '已安装 Mihomo v1.19.41', what)
    assert.equal(state.core.installed, true, what)
    assert.equal(coreView.installing, false, what)
    assert.equal(sent('POST /api/core/install').length, 1, `${what}: sent once`)
    calls.length = 0
  }
})

test('a geo download whose reply is lost ends on the reply the router kept', async () => {
  geo.rows = { 'all_cn.txt': { exists: false, size: 0 } }
  let written = false
  routes['POST /api/geo/update'] = () => ((written = true), dropReply(json({ message: '成功更新 1 个指定的 GEO 规则与 IP 库', success: true })))
  routes['GET /api/geo/status'] = () => json([{ name: 'all_cn.txt', exists: written, size: written ? 67000 : 0 }])
  await downloadOne('all_cn.txt')
  assert.equal(state.failure, '')
  assert.equal(state.toast, 'all_cn.txt 下载完成！')
  assert.deepEqual(geo.rows['all_cn.txt'], { exists: true, size: 67000 })
  const [update] = sent('POST /api/geo/update')
  assert.deepEqual(daemon.history(update.key), ['ran'])
})
