// The owner's settings are never replaced by what the page merely assumed:
// no save before the daemon's record was read, saves one at a time, a
// switch's new state never rides on another change, reads that keep the
// owner's pending changes (against test/support/settings-daemon.js).
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { calls, daemon, freshPage, gets, json, listeners, OWNER, posts, router, until, withChange } from './support/settings-daemon.js'

const { changesTo, holdsAll, sameRecord, withEdits } = await import('../src/lib/settings.js')
const { state } = await import('../src/store/state.js')
const api = await import('../src/api.js')
const { flipSwitch, pickTunMode, setNetSwitch } = await import('../src/store/proxy.js')
const { loadSettings } = await import('../src/store/settings.js')
const { queueSave } = await import('../src/store/save.js')
const { followProxyStart } = await import('../src/store/follow.js')
const { switchRoutingMode } = await import('../src/store/groups.js')
const { saveRules } = await import('../src/store/rules.js')
const { startMetrics, stopMetrics } = await import('../src/store/session.js')


beforeEach(freshPage)

test('the owner’s edits meet a record read just before the save', () => {
  const read = { a: 1, b: [1, 2], c: 'x', d: true }
  const cases = [
    // edits, what a save of them changes, the record sent
    [[], [], read],
    [[['a', 2]], [['a', 2]], { ...read, a: 2 }],
    // an edit the daemon already holds (another page made the same change) changes nothing
    [[['a', 1], ['c', 'y']], [['c', 'y']], { ...read, c: 'y' }],
    [[['b', [1, 2, 3]], ['d', false]], [['b', [1, 2, 3]], ['d', false]], { ...read, b: [1, 2, 3], d: false }],
    [[['b', [1, 2]]], [], read],
  ]
  for (const [edits, changes, sent] of cases) {
    const got = changesTo(read, new Map(edits))
    assert.deepEqual([...got], changes, JSON.stringify(edits))
    const record = withEdits(read, got)
    assert.deepEqual(record, sent)
    assert.equal(holdsAll(record, got), true)
    assert.equal(holdsAll(read, got), got.size === 0)
    if (got.has('b')) {
      got.get('b').push(9)
      assert.notDeepEqual(record.b, got.get('b'), 'a copy, not the edit’s own list')
    }
  }
})

test('records are the same whatever their key order', () => {
  assert.equal(sameRecord({ a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }), true)
  assert.equal(sameRecord({ a: 1, b: [1, 2] }, { a: 1, b: [2, 1] }), false)
  assert.equal(sameRecord({ a: 1 }, { a: 1, b: false }), false)
})

test('a record never read: nothing is sent, and the page reads again by itself until it has it', async () => {
  router.answer['GET /api/settings'] = () => json({ error: 'busy' }, 500)
  assert.equal(await loadSettings(), false)
  assert.equal(state.settingsRead, false)

  // A change asked for all the same (the views offer none) is put back and not sent.
  assert.equal(await setNetSwitch('enable_ipv6', true), false)
  assert.equal(await flipSwitch('proxy_enabled'), undefined)
  assert.equal(posts().length, 0, 'nothing is sent')
  assert.deepEqual([state.settings.enable_ipv6, state.settings.proxy_enabled], [false, false], 'the changes are put back')
  assert.equal(state.failure, '尚未读取到路由器的设置，这次修改没有保存，正在重新读取…')

  // The daemon answers again: the next read, without a click, brings the owner's record.
  delete router.answer['GET /api/settings']
  await until(() => state.settingsRead, 'a read again by itself')
  assert.deepEqual({ ...state.settings }, OWNER, "the page shows the owner's settings")
  assert.equal(state.prependRows.length, 3)
  assert.deepEqual(router.saved, OWNER, 'the daemon still has the owner’s record')

  // Now the same change goes out on the owner's record.
  assert.equal(await setNetSwitch('enable_ipv6', true), true)
  assert.deepEqual(posts(), [withChange(OWNER, 'enable_ipv6', true)])
  assert.deepEqual(router.saved, withChange(OWNER, 'enable_ipv6', true))
})

test('a read that gets no answer in time counts as failed', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] })
  // (the page's timers are the test's now: wait with the other queue)
  const soon = async (cond, what) => {
    for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setImmediate(r))
    assert.ok(cond(), what)
  }
  router.answer['GET /api/settings'] = (call) =>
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
  delete router.answer['GET /api/settings']
  t.mock.timers.tick(2000)
  await soon(() => state.settingsRead, 'the read again')
  assert.equal(gets('/api/settings').length, 2)
})

test('a read keeps the changes still on their way and the rule rows being edited', async () => {
  assert.equal(await loadSettings(), true)
  state.settings.block_quic = false // changed, its save not sent yet
  state.prependRows[0].payload = 'edited.example' // an edit not yet saved
  router.saved = { ...router.saved, lan_port: 8100 } // changed meanwhile on the daemon's side
  assert.equal(await loadSettings(), true)
  assert.equal(state.settings.block_quic, false, 'the pending change stays')
  assert.equal(state.settings.lan_port, 8100, "the daemon's change shows")
  assert.equal(state.prependRows[0].payload, 'edited.example', 'rows of an unchanged list stay')

  // The daemon's lists change: rows the owner edited stay as typed (and
  // marked unsaved), rows not edited follow.
  router.saved = { ...router.saved, prepend_rules: ['GEOIP,US,Proxy'], append_rules: ['MATCH,DIRECT'] }
  await loadSettings()
  assert.equal(state.prependRows[0].payload, 'edited.example', 'edited rows are never replaced')
  assert.equal(state.prependRows.length, OWNER.prepend_rules.length)
  assert.deepEqual(state.savedRules.prepend, ['GEOIP,US,Proxy'], 'what the router holds, for the marks')
  assert.deepEqual(state.appendRows, [{ type: 'MATCH', payload: '', policy: 'DIRECT' }], 'unedited rows follow their list')
  assert.equal(state.settings.block_quic, false)
  assert.deepEqual(state.unsaved, { block_quic: true })
})

test('a change made while the proxy switch waits goes out after it, with the state the daemon confirmed', async () => {
  const cases = [
    // the start fails: the change goes out with the proxy off; it succeeds: on
    [true, false],
    [false, true],
  ]
  for (const [fails, proxyAfter] of cases) {
    calls.length = 0
    router.saved = { ...structuredClone(OWNER), proxy_enabled: false }
    state.settingsRead = false
    await loadSettings()
    router.startFails = fails
    let release
    router.answer['POST /api/settings'] = (call) => {
      delete router.answer['POST /api/settings']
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
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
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
  router.saved = { ...router.saved, proxy_enabled: false }
  await loadSettings()
  await pressWhileSaveWaits()
  const bodies = posts()
  assert.equal(bodies.length, 3)
  assert.deepEqual(bodies.map((b) => b.proxy_enabled), [false, false, true], 'only the switch’s own save turns it on')
  assert.deepEqual(bodies[1], { ...OWNER, proxy_enabled: false, autostart: true, block_quic: false })
  assert.equal(router.saved.proxy_enabled, true)
})

test('a save waiting while the core is gone asks for no switch the owner has just turned off', async () => {
  router.saved = { ...router.saved, proxy_enabled: true, autostart: true }
  await loadSettings()
  // the core is removed from the router meanwhile, and the page hears of it
  await pressWhileSaveWaits(() => {
    router.core = false
    state.core.installed = false
  })
  const bodies = posts()
  assert.deepEqual(bodies.map((b) => b.proxy_enabled), [true, false], 'the proxy is asked for only while there was a core')
  assert.deepEqual(bodies[1], { ...OWNER, proxy_enabled: false, autostart: false, block_quic: false })
  assert.deepEqual(router.saved, bodies[1])
  assert.equal(state.coreMissingShown, true)
})

test('after a failed save whose re-read fails too, nothing goes out until a read worked', async () => {
  await loadSettings()
  router.answer['POST /api/settings'] = () => {
    // the read after the refusal fails too
    router.answer['GET /api/settings'] = () => Promise.reject(new TypeError('Failed to fetch'))
    return json({ message: '写入配置失败: 只读文件系统', success: false }, 500)
  }
  state.prependRows[0].payload = 'c.example'
  assert.equal(await saveRules(), false)
  assert.equal(state.settingsRead, false)
  assert.equal(state.failure, '写入配置失败: 只读文件系统')
  assert.deepEqual(state.settings.prepend_rules, OWNER.prepend_rules, 'the rules sent are put back')
  assert.equal(state.prependRows[0].payload, 'c.example', 'the rows stay as typed')
  delete router.answer['POST /api/settings']
  delete router.answer['GET /api/settings']
  assert.equal(await setNetSwitch('block_quic', false), false)
  assert.equal(posts().length, 1, 'only the failed save went out')
  await until(() => state.settingsRead, 'the read again by itself')
  assert.equal(await setNetSwitch('block_quic', false), true)
  assert.deepEqual(posts()[1], withChange(OWNER, 'block_quic', false))
})

test('a save the daemon refuses: its reason stays on screen and the page shows the daemon’s record again', async () => {
  const cases = [
    // name, the daemon's answer (null: its own), the change, reads again, the reason shown
    ['a rule the core cannot load', null, ['prepend_rules', [...OWNER.prepend_rules, 'DOMAIN-SUFFIX,c.example,Nowhere']], true,
      '设置未保存：前置规则第 4 条 "DOMAIN-SUFFIX,c.example,Nowhere" 核心无法加载：目标 Nowhere 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标'],
  ]
  for (const [name, reply, [key, value], rereads, reason] of cases) {
    calls.length = 0
    state.settingsRead = false
    state.tokenRefused = false
    await loadSettings()
    calls.length = 0
    if (reply) router.answer['POST /api/settings'] = reply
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
    assert.deepEqual(state.unsaved, {}, `${name}: nothing waits to be saved`)
    if (key === 'prepend_rules') {
      // the rows stay as typed, the refused one named
      assert.equal(state.prependRows.length, OWNER.prepend_rules.length + 1, name)
      assert.deepEqual(state.refusedRule, { kind: 'prepend', index: 3 }, name)
      state.prependRows.pop()
    } else {
      assert.equal(state.prependRows.length, OWNER.prepend_rules.length, `${name}: the rows`)
    }
    // read before the save, and again after a refusal the daemon made itself
    assert.equal(gets('/api/settings').length, rereads ? 2 : 1, `${name}: read again`)
    assert.deepEqual(router.saved, OWNER, name)
    delete router.answer['POST /api/settings']
  }
})

test('a save the token guard turns away keeps the owner’s change marked; a switch’s flip goes back', async () => {
  const unauthorized = () => json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问' }, 401)
  // the change, whether it stays on the page marked unsaved
  const cases = [
    [['enable_ipv6', true], true],
    [['autostart', true], false],
  ]
  for (const [[key, value], stays] of cases) {
    calls.length = 0
    state.settingsRead = false
    state.tokenRefused = false
    await loadSettings()
    calls.length = 0
    router.answer['POST /api/settings'] = unauthorized
    const result = key === 'autostart' ? await flipSwitch('autostart') : await setNetSwitch(key, value)
    assert.notEqual(result, true, key)
    assert.deepEqual(posts(), [withChange(OWNER, key, value)], `${key}: sent once`)
    assert.deepEqual({ ...state.settings }, stays ? withChange(OWNER, key, value) : OWNER, `${key}: what the page shows`)
    assert.deepEqual(Object.keys(state.unsaved), stays ? [key] : [], `${key}: marked unsaved`)
    assert.deepEqual(router.saved, OWNER, `${key}: nothing saved`)
    delete router.answer['POST /api/settings']
    if (!stays) {
      // a flip put back is not tried again, and the page says so
      assert.equal(state.failure, '路由器拒绝了本页的令牌，开关已恢复原状，不会自动重试；令牌恢复后请再切换一次', key)
      await new Promise((r) => setTimeout(r, 2500))
      assert.equal(posts().length, 1, `${key}: not sent again`)
      state.failure = ''
      continue
    }
    // the token works again: the waiting save goes out with what stayed
    await until(() => state.failure === '', `${key}: the waiting save tried again`)
    assert.deepEqual(router.saved, withChange(OWNER, key, value), `${key}: saved once the token works`)
    router.saved = structuredClone(OWNER)
  }
})

test('changes made while the switch’s save is under way go out as one save after its reply; an unchanged record never', async () => {
  router.saved = { ...router.saved, proxy_enabled: false }
  await loadSettings()
  let release
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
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
    // the start's end: the record the daemon then has, the proxy sent after, the failure shown
    ['the daemon gives up', { proxy_enabled: false }, false, '代理服务没能启动，路由器已将它关闭'],
    ['the core comes up', {}, true, ''],
  ]
  for (const [name, recordAfter, proxyAfter, failure] of cases) {
    calls.length = 0
    state.failure = ''
    state.settingsRead = false
    router.saved = structuredClone(OWNER) // on: the start under way
    router.starting = true
    await loadSettings()
    state.coreStarting = true // as the page's first status read said
    const following = followProxyStart()
    await until(() => state.proxyBusy, `${name}: the switch says it is starting`)
    const change = setNetSwitch('enable_ipv6', true)
    assert.equal(state.settings.enable_ipv6, true, 'the change shows at once')
    assert.equal(state.unsaved.enable_ipv6, true, 'and is marked unsaved')
    await until(() => gets('/api/status').length >= 2, `${name}: the start followed`)
    assert.equal(posts().length, 0, `${name}: the change waits for the start`)
    Object.assign(router.saved, recordAfter) // the start ends
    router.starting = false
    await following
    assert.equal(await change, true)
    assert.deepEqual(posts(), [{ ...OWNER, proxy_enabled: proxyAfter, enable_ipv6: true }], name)
    assert.equal(state.failure, failure, name)
    assert.equal(state.proxyBusy, false)
    assert.deepEqual(state.unsaved, {}, name)
    assert.equal(gets('/api/nodes/meta').length, 0, `${name}: the node list says nothing about a start`)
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
  router.answer['GET /api/metrics'] = refuse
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
  delete router.answer['GET /api/metrics']
  await api.request('/api/settings')
  assert.equal(calls.at(-1).auth, 'Bearer tok-2')
})

test('the metrics poll does not start while the token is refused', async () => {
  router.answer['GET /api/metrics'] = () => json({ cpu_percent: 1 })
  state.tokenRefused = true
  startMetrics()
  await new Promise((r) => setTimeout(r, 20))
  assert.equal(gets('/api/metrics').length, 0)
  state.tokenRefused = false
  startMetrics()
  await until(() => gets('/api/metrics').length === 1, 'a metrics read')
  stopMetrics()
})
