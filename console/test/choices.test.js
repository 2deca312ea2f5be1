// The owner's choices against a stand-in router that spreads a choice to
// other groups as the daemon does: the page's choices land in the order
// clicked whatever their group, and only a change the page did not cause,
// and the router did not make itself, is named as made elsewhere.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

const { daemon, routes, serve, json: plain, sent, until } = await import('./support/api-table.js')
const { dropReply } = await import('./support/keys.js')
let revision = 1
// every answer carries the router's revision, as the daemon's do
const json = (v, status = 200) => plain(v, status, { 'X-Zarn-Revision': `0000abcd.${revision}` })

const { state } = await import('../src/store/state.js')
const { switchNode } = await import('../src/store/nodes.js')
const { daemonRestarted, loadGroups, ownChoices } = await import('../src/store/groups.js')
const { loadStatus, stopMetrics } = await import('../src/store/session.js')
const { login } = await import('../src/store/account.js')
const { notes } = await import('../src/store/notes.js')
const { t } = await import('../src/store/ui.js')
const { choiceReach } = await import('../src/lib/nodes.js')
const { defaultSettings } = await import('../src/lib/settings.js')

// what a note says in the page's language
const said = (note) => (note ? t(note.key, note.params) : '')

let router // what the stand-in daemon holds
const GROUPS = () => [
  { name: 'GLOBAL', type: 'Selector', now: 'Proxy', all: ['Proxy', 'Streaming', 'Games', 'HK', 'JP', 'SG'] },
  { name: 'Proxy', type: 'Selector', now: 'HK', all: ['HK', 'JP', 'SG'] },
  { name: 'Streaming', type: 'Selector', now: 'HK', all: ['HK', 'SG'] },
  { name: 'Games', type: 'Selector', now: 'JP', all: ['JP', 'SG'] },
]
const nowOf = (groups) => Object.fromEntries(groups.map((g) => [g.name, g.now]))
// the router takes a choice and spreads it, as the daemon's cascade does
const apply = (group, member) => {
  for (const [g, m] of choiceReach(router.groups, group, member)) router.groups.find((x) => x.name === g).now = m
  revision++
}
const status = () => json({ core: { installed: true }, openclash: { running: true, starting: router.starting }, auth: router.auth })

beforeEach(() => {
  router = { groups: GROUPS(), starting: false, auth: { logged_in: true, email: 'a@x', last_subscribe_time: null } }
  serve({
    'GET /api/proxy-groups': () => json(router.groups),
    'GET /api/nodes/meta': () => json({}),
    'GET /api/status': status,
    'GET /api/user/notice/fetch': () => json({ data: [] }),
    'GET /api/settings': () => json({ ...defaultSettings(), proxy_enabled: true }),
    'POST /api/subscribe/fetch': () => json({ status: 'success' }),
    'GET /api/metrics': () => json({}),
  })
  Object.assign(state, { booted: true, loggedIn: true, toast: '', failure: '', switchingNode: null, locale: 'zh-CN' })
  Object.assign(state, { syncBusy: false, loginBusy: false, loginError: '', coreStarting: false, selectedGroup: 'Proxy' })
  state.account = { ...state.account, email: 'a@x' }
  state.groups = GROUPS()
  state.settings = { ...defaultSettings(), proxy_enabled: true }
  state.settingsRead = true
  notes.account = null
  notes.choice = null
  ownChoices.groups.clear()
})

test('choices in several groups land in the order clicked: the router ends on the last click', async () => {
  const answers = []
  routes['POST /api/proxy-groups/select'] = (b) =>
    new Promise((r) => answers.push(() => (apply(b.group, b.name), r(json({ status: 'success' })))))
  const clicks = [switchNode('Streaming', 'SG')]
  await until(() => answers.length === 1)
  clicks.push(switchNode('Streaming', 'HK'), switchNode('Proxy', 'JP'))
  await new Promise((r) => setTimeout(r, 20))
  assert.equal(sent('POST /api/proxy-groups/select').length, 1, 'one choice on its way at a time')
  for (let i = 0; i < 3; i++) {
    await until(() => answers.length > i)
    answers[i]()
  }
  await Promise.all(clicks)
  const order = sent('POST /api/proxy-groups/select').map((c) => `${c.body.group} ${c.body.name}`)
  assert.deepEqual(order, ['Streaming SG', 'Streaming HK', 'Proxy JP'])
  assert.equal(router.groups.find((g) => g.name === 'Proxy').now, 'JP')
  assert.equal(state.toast, '已成功切换为 JP')
  assert.deepEqual(nowOf(state.groups), nowOf(router.groups), 'the page shows what the router has')
  assert.equal(notes.choice, null)
})

test('repeated clicks on one node send it once', async () => {
  // Proxy alone holds the nodes besides GLOBAL: a later choice in Proxy sets every group an earlier one did
  router.groups = GROUPS().filter((g) => g.name === 'GLOBAL' || g.name === 'Proxy')
  state.groups = structuredClone(router.groups)
  const answers = []
  routes['POST /api/proxy-groups/select'] = (b) =>
    new Promise((r) => answers.push(() => (apply(b.group, b.name), r(json({ status: 'success' })))))
  const clicks = [switchNode('Proxy', 'JP')]
  await until(() => answers.length === 1)
  for (const m of ['SG', 'SG', 'JP', 'JP']) clicks.push(switchNode('Proxy', m))
  answers[0]()
  await Promise.all(clicks)
  assert.deepEqual(sent('POST /api/proxy-groups/select').map((c) => c.body.name), ['JP'])
  assert.equal(router.groups.find((g) => g.name === 'Proxy').now, 'JP')
})

test('the page’s own choice spread to other groups after its read-back is not named; a change elsewhere is', async () => {
  // the router answers at once and spreads the choice later (its after-select worker)
  let spread
  routes['POST /api/proxy-groups/select'] = (b) => {
    router.groups.find((g) => g.name === b.group).now = b.name
    revision++
    spread = () => apply(b.group, b.name)
    return json({ status: 'success' })
  }
  await switchNode('Streaming', 'SG')
  assert.equal(router.groups.find((g) => g.name === 'Games').now, 'JP', 'not spread yet')
  spread()
  await loadGroups({ named: true })
  assert.equal(state.groups.find((g) => g.name === 'Games').now, 'SG')
  assert.equal(notes.choice, null, 'Games and GLOBAL took the page’s own choice')
  router.groups.find((g) => g.name === 'Proxy').now = 'HK'
  revision++
  await loadGroups({ named: true })
  assert.equal(said(notes.choice), 'Proxy 已在其他页面或设备上切换为 HK')
})

test('a change elsewhere while the page’s choice is on its way is named', async () => {
  const answers = []
  routes['POST /api/proxy-groups/select'] = (b) =>
    new Promise((r) => answers.push(() => (apply(b.group, b.name), r(json({ status: 'success' })))))
  const own = switchNode('Games', 'SG')
  await until(() => answers.length === 1)
  answers[0]()
  await until(() => state.toast === '已成功切换为 SG')
  // another device, while the page waits to read its choice back
  apply('Proxy', 'JP')
  await loadGroups({ named: true })
  await own
  assert.equal(said(notes.choice), 'Proxy 已在其他页面或设备上切换为 JP')
  assert.equal(state.groups.find((g) => g.name === 'Proxy').now, 'JP')
})

test('choices a core start puts back are not named; the next change elsewhere is', async () => {
  router.groups.find((g) => g.name === 'Proxy').now = 'SG'
  state.groups = structuredClone(router.groups)
  // the core starts on its first members, then the router puts the choices back
  router.starting = true
  router.groups.find((g) => g.name === 'Proxy').now = 'HK'
  router.groups.find((g) => g.name === 'GLOBAL').now = 'HK'
  state.coreStarting = true
  revision++
  await loadGroups({ named: true })
  assert.equal(notes.choice, null)
  router.starting = false
  state.coreStarting = false
  router.groups.find((g) => g.name === 'Proxy').now = 'SG'
  router.groups.find((g) => g.name === 'GLOBAL').now = 'Streaming'
  revision++
  await loadGroups({ named: true })
  assert.equal(notes.choice, null, 'the start’s own doing')
  apply('Streaming', 'SG')
  await loadGroups({ named: true })
  assert.equal(said(notes.choice), 'Streaming 已在其他页面或设备上切换为 SG')
})

test('a choice the router’s daemon changed when it started again is named as the router’s own', async () => {
  daemonRestarted()
  router.groups.find((g) => g.name === 'Proxy').now = 'SG'
  revision++
  await loadGroups({ named: true })
  assert.equal(said(notes.choice), '路由器上的助手已重新启动，Proxy 现为 SG')
  apply('Proxy', 'JP')
  await loadGroups({ named: true })
  assert.equal(said(notes.choice), 'Proxy 已在其他页面或设备上切换为 JP')
})

test('a note follows a change of language', async () => {
  apply('Proxy', 'SG')
  await loadGroups({ named: true })
  for (const [locale, text] of [
    ['zh-CN', 'Proxy 已在其他页面或设备上切换为 SG'],
    ['en', 'Proxy was switched to SG on another page or device'],
    ['zh-TW', 'Proxy 已在其他頁面或裝置上切換為 SG'],
  ]) {
    state.locale = locale
    assert.equal(said(notes.choice), text)
  }
})

test('the page’s own sign-in whose reply was lost is settled by the reply the router kept, and never named', async () => {
  router.auth = { logged_in: false }
  Object.assign(state, { loggedIn: false })
  state.account = { ...state.account, email: '' }
  routes['POST /api/auth/login'] = () => {
    // the router signs in; its reply is lost on the way back
    router.auth = { logged_in: true, email: 'b@x', last_subscribe_time: null }
    return dropReply(json({ account: { email: 'b@x' }, message: '登录成功', success: true }))
  }
  await login('b@x', 'pw')
  assert.equal(state.loggedIn, true)
  assert.equal(state.account.email, 'b@x')
  assert.equal(notes.account, null)
  assert.equal(state.loginError, '')
  const [first, ...again] = sent('POST /api/auth/login')
  assert.deepEqual(again, [], 'not sent again')
  assert.deepEqual(daemon.history(first.key), ['ran'])
  // another device's sign-in is still named
  router.auth = { logged_in: true, email: 'c@x', last_subscribe_time: null }
  await until(() => state.toast === '登录成功！')
  await loadStatus(false)
  assert.equal(said(notes.account), '已在其他页面或设备上切换为账号 c@x')
  stopMetrics()
})

test('the page’s own choice spread to a group after another device’s change there is not named, and the note of that change goes', async () => {
  // Games → JP held on its way; meanwhile another device picks SG in Proxy, which the router spreads
  let letGo
  routes['POST /api/proxy-groups/select'] = (b) =>
    b.group === 'Games' ? new Promise((r) => (letGo = () => (apply(b.group, b.name), r(json({ status: 'success' }))))) : json({})
  router.groups.find((g) => g.name === 'Games').now = 'SG'
  state.groups = structuredClone(router.groups)
  const own = switchNode('Games', 'JP')
  await until(() => letGo)
  apply('Proxy', 'SG')
  await loadGroups({ named: true })
  assert.equal(said(notes.choice), 'Proxy 已在其他页面或设备上切换为 SG', 'rightly named')
  letGo()
  await own
  assert.equal(router.groups.find((g) => g.name === 'Proxy').now, 'JP', 'the router spread the page’s choice to Proxy')
  await loadGroups({ named: true })
  assert.equal(state.groups.find((g) => g.name === 'Proxy').now, 'JP')
  assert.equal(notes.choice, null, 'not named, and the note of SG is over')
})

test('a choice whose reply is lost is settled by the kept reply; one the router’s restart took goes again while it is the latest of its group', async () => {
  const cases = [
    // name, what becomes of the first select, the choice clicked meanwhile, what the page sends, the router after, failure
    ['kept', 'kept', null, ['Proxy JP'], 'JP', ''],
    ['taken by a restart', 'restart', null, ['Proxy JP', 'Proxy JP'], 'JP', ''],
    ['taken by a restart, a later choice waiting', 'restart', ['Proxy', 'SG'], ['Proxy JP', 'Proxy SG'], 'SG', ''],
  ]
  for (const [name, first, later, want, after, failure] of cases) {
    serve({ ...routes })
    router.groups = GROUPS()
    state.groups = GROUPS()
    daemon.restart('0000abcd')
    await loadGroups()
    let held = null
    routes['POST /api/proxy-groups/select'] = (b) => {
      if (sent('POST /api/proxy-groups/select').length > 1) return (apply(b.group, b.name), json({ status: 'success' }))
      if (first === 'kept') return (apply(b.group, b.name), dropReply(json({ status: 'success' })))
      // the router's helper starts again before it took the choice
      return new Promise((r) => (held = () => (daemon.restart('0000beef'), r(dropReply(json({ status: 'success' }))))))
    }
    const clicks = [switchNode('Proxy', 'JP')]
    if (first === 'restart') {
      await until(() => held)
      if (later) clicks.push(switchNode(...later))
      held()
    }
    await Promise.all(clicks)
    const order = sent('POST /api/proxy-groups/select').map((c) => `${c.body.group} ${c.body.name}`)
    assert.deepEqual(order, want, name)
    assert.equal(router.groups.find((g) => g.name === 'Proxy').now, after, name)
    assert.equal(state.failure, failure, name)
    assert.equal(state.groups.find((g) => g.name === 'Proxy').now, after, `${name}: the page shows it`)
  }
})
