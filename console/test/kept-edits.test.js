// The owner's changes a save could not take out, against
// test/support/settings-daemon.js: a save that gave up on a record that
// kept moving keeps them marked for the next save; a kept change whose
// field was changed elsewhere meanwhile is asked about, never sent over it;
// a save whose reply is lost is settled by the reply the router kept; a value typed and
// not yet held by a field keeps the leave prompt; a change typed while a
// save's reply is lost goes with the next save.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { dropReply } from './support/keys.js'
import { daemon, freshPage, json, OWNER, posts, router, storeElsewhere, until } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { flipSwitch, pickTunMode, setLanPort, setNetSwitch } = await import('../src/store/proxy.js')
const { saveRules } = await import('../src/store/rules.js')
const { queueSave, retryWaitingSave } = await import('../src/store/save.js')
const { hasUnsaved, keepMine, loadSettings, noteDraft, takeTheirs } = await import('../src/store/settings.js')
const { closeFailure, t } = await import('../src/store/ui.js')

beforeEach(() => {
  freshPage()
  closeFailure()
})

const MOVED_ON = '设置已在其他页面或设备上更改，这次没能保存；本页的修改仍保留并标为未保存，下次保存时会在路由器最新的设置上发出'
const unauthorized = () => json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效' }, 401)

/** Another device saves just before each of the page's saves arrives: each is 412. */
function savedElsewhereBeforeEach() {
  router.answer['POST /api/settings'] = (call) => {
    storeElsewhere({ ...router.saved, block_dot: !router.saved.block_dot })
    return daemon('POST', '/api/settings', call.body, call.ifMatch)
  }
}

test('a save that gives up after three 412s keeps every change marked; the next save sends them on the newest record', async () => {
  await loadSettings()
  savedElsewhereBeforeEach()
  const typed = [setLanPort('7990'), setNetSwitch('enable_ipv6', true), pickTunMode('tun')]
  assert.deepEqual(await Promise.all(typed), [false, false, false])
  assert.equal(posts().length, 3, 'three tries')
  assert.deepEqual(
    [state.settings.lan_port, state.settings.enable_ipv6, state.settings.tun_mode],
    [7990, true, 'tun'],
    'the page still shows what the owner chose',
  )
  assert.deepEqual(Object.keys(state.unsaved).sort(), ['enable_ipv6', 'lan_port', 'tun_mode'])
  assert.equal(hasUnsaved(), true, 'leaving asks first')
  assert.equal(state.failure, MOVED_ON)
  assert.deepEqual(state.conflicts, {}, 'nobody else changed these fields')
  assert.equal(state.settings.block_dot, router.saved.block_dot, 'shown on the newest record')

  // the next save carries them on the record the router holds then
  delete router.answer['POST /api/settings']
  assert.equal(await setNetSwitch('block_quic', false), true)
  assert.deepEqual(posts().at(-1), {
    ...OWNER,
    block_dot: router.saved.block_dot,
    lan_port: 7990,
    enable_ipv6: true,
    tun_mode: 'tun',
    block_quic: false,
  })
  assert.deepEqual(state.unsaved, {})
  assert.equal(hasUnsaved(), false)
  assert.equal(state.failure, '', 'a later save taken withdraws the failure')
})

test('a switch flip whose save gave up after three 412s goes back, and the failure says it was not sent', async () => {
  const cases = [
    // name, a port kept from an earlier save that gave up, the failure
    ['the flip alone', false, 'toast.movedOnFlipBack'],
    ['the flip with a kept port', true, 'toast.movedOnFlipBackOthersKept'],
  ]
  for (const [name, port, text] of cases) {
    freshPage()
    closeFailure()
    await loadSettings()
    savedElsewhereBeforeEach()
    if (port) assert.equal(await setLanPort('7990'), false, name)
    const before = posts().length
    await flipSwitch('proxy_enabled')
    assert.equal(posts().length, before + 3, `${name}: three tries`)
    assert.equal(state.settings.proxy_enabled, true, `${name}: the switch back as the router has it`)
    assert.deepEqual(Object.keys(state.unsaved), port ? ['lan_port'] : [], name)
    assert.equal(hasUnsaved(), port, `${name}: leaving asks first only for the kept port`)
    assert.equal(state.failure, t(text), name)
    assert.match(state.failure, /开关已恢复原状，没有发出/, name)
    assert.equal(state.failure.includes('其他修改仍标为未保存'), port, name)
  }
})

test('the same mode or port, marked unsaved after a save gave up, is sent again when picked again', async () => {
  await loadSettings()
  savedElsewhereBeforeEach()
  assert.equal(await pickTunMode('tun'), false)
  assert.equal(await setLanPort('7990'), false)
  delete router.answer['POST /api/settings']
  assert.equal(await pickTunMode('tun'), true)
  assert.equal(router.saved.tun_mode, 'tun')
  assert.equal(router.saved.lan_port, 7990)
})

test('a kept change whose field was changed elsewhere is asked about; the others go out', async () => {
  const cases = [
    // name, how the owner's changes were kept
    ['token refused', () => {
      for (const route of ['GET /api/status', 'GET /api/settings', 'POST /api/settings']) router.answer[route] = unauthorized
      state.tokenRefused = true // as the page's token events say (store/start.js)
    }],
    ['412 on a retry', () => {
      router.answer['POST /api/settings'] = (call) => {
        delete router.answer['POST /api/settings']
        storeElsewhere({ ...router.saved, lan_port: 7950, tun_mode: 'mixed' })
        return daemon('POST', '/api/settings', call.body, call.ifMatch)
      }
    }],
  ]
  for (const [name, keep] of cases) {
    freshPage()
    closeFailure()
    await loadSettings()
    keep()
    const typed = [setLanPort('9100'), pickTunMode('tun'), setNetSwitch('enable_ipv6', true)]
    if (name === 'token refused') {
      await until(() => state.failure !== '', `${name}: the save waits`)
      // another device saves meanwhile; then the token works again
      storeElsewhere({ ...router.saved, lan_port: 7950, tun_mode: 'mixed' })
      router.answer = {}
      state.tokenRefused = false
      retryWaitingSave()
    }
    await until(() => router.saved.enable_ipv6 === true, `${name}: the unchanged field goes out`)
    await Promise.all(typed)
    assert.equal(router.saved.lan_port, 7950, `${name}: never sent over the change elsewhere`)
    assert.equal(router.saved.tun_mode, 'mixed', name)
    assert.deepEqual(
      state.conflicts,
      { lan_port: { mine: 9100, theirs: 7950 }, tun_mode: { mine: 'tun', theirs: 'mixed' } },
      `${name}: both asked about`,
    )
    assert.equal(state.settings.lan_port, 9100, `${name}: the owner's value stays shown, marked`)
    assert.deepEqual(Object.keys(state.unsaved).sort(), ['lan_port', 'tun_mode'], name)

    // a rules save meanwhile sends neither
    state.prependRows.push({ type: 'DOMAIN-SUFFIX', payload: 'c.example', policy: 'Proxy' })
    assert.equal(await saveRules(), true, name)
    assert.deepEqual(router.saved, {
      ...OWNER,
      lan_port: 7950,
      tun_mode: 'mixed',
      enable_ipv6: true,
      prepend_rules: [...OWNER.prepend_rules, 'DOMAIN-SUFFIX,c.example,Proxy'],
    }, `${name}: the rules alone`)
    assert.equal(Object.keys(state.conflicts).length, 2, `${name}: still asked`)

    // the owner keeps the page's port and takes the router's mode
    assert.equal(keepMine('lan_port'), true)
    assert.equal(await queueSave(), true)
    takeTheirs('tun_mode')
    assert.equal(router.saved.lan_port, 9100, name)
    assert.equal(router.saved.tun_mode, 'mixed', name)
    assert.equal(state.settings.tun_mode, 'mixed', name)
    assert.deepEqual(state.conflicts, {}, name)
    assert.deepEqual(state.unsaved, {}, name)
    assert.equal(hasUnsaved(), false, name)
  }
})

test('a rules save whose reply is lost is settled by the reply the router kept: its rows are the router’s', async () => {
  await loadSettings()
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    return dropReply(daemon('POST', '/api/settings', call.body, call.ifMatch))
  }
  state.prependRows.push({ type: 'DOMAIN-SUFFIX', payload: 'c.example', policy: 'Proxy' })
  assert.equal(await saveRules(), true)
  assert.equal(state.failure, '')
  assert.deepEqual(router.saved.prepend_rules, [...OWNER.prepend_rules, 'DOMAIN-SUFFIX,c.example,Proxy'])
  assert.deepEqual(state.savedRules.prepend, router.saved.prepend_rules, 'no row marked unsaved')
  assert.equal(posts().length, 1, 'not sent again')
  assert.equal(hasUnsaved(), false)
})

test('a value typed and not yet held by a field keeps the leave prompt', async () => {
  await loadSettings()
  assert.equal(hasUnsaved(), false)
  for (const name of ['lan_port', 'rule-script']) {
    noteDraft(name, true)
    assert.equal(hasUnsaved(), true, name)
    noteDraft(name, false)
    assert.equal(hasUnsaved(), false, name)
  }
})

test('a change typed while a save’s reply is lost stays marked and goes with the next save', async () => {
  await loadSettings()
  let typed = null
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    // the owner types a port while this save is on its way; its reply is lost
    typed = setLanPort('7991')
    return dropReply(daemon('POST', '/api/settings', call.body, call.ifMatch))
  }
  const saving = setNetSwitch('enable_ipv6', true)
  await until(() => typed, 'the port typed')
  assert.equal(state.unsaved.lan_port, true, 'marked while the save’s outcome is asked for')
  assert.equal(hasUnsaved(), true, 'the port typed meanwhile keeps the leave prompt')
  assert.deepEqual(await Promise.all([saving, typed]), [true, true])
  assert.deepEqual(posts(), [{ ...OWNER, enable_ipv6: true }, { ...OWNER, enable_ipv6: true, lan_port: 7991 }])
  assert.equal(router.saved.lan_port, 7991)
  assert.equal(hasUnsaved(), false)
})
