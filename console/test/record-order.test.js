// The record's revisions: a late read never puts an older record over a
// newer one, a save goes with the revision it was built on and is built
// again on a record that moved on, rule lists are merged as the owner's
// row changes, and a start is followed to facts (against
// test/support/settings-daemon.js).
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { calls, daemon, freshPage, OWNER, posts, router, storeElsewhere, until } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { setNetSwitch } = await import('../src/store/proxy.js')
const { addRule, saveRules } = await import('../src/store/rules.js')
const { loadSettings } = await import('../src/store/settings.js')
const { followStart } = await import('../src/store/follow.js')

beforeEach(freshPage)

/** Holds the next settings read's reply (as the daemon gave it when asked) until RELEASE. */
function holdNextRead() {
  let release
  const held = new Promise((r) => (release = r))
  router.answer['GET /api/settings'] = () => {
    delete router.answer['GET /api/settings']
    const reply = daemon('GET', '/api/settings')
    return held.then(() => reply)
  }
  return () => release()
}

test('a read answered before a save but arriving after it changes nothing', async () => {
  // with revisions the late read is dropped; without, it is read again
  for (const tags of [true, false]) {
    freshPage()
    router.tags = tags
    await loadSettings()
    const release = holdNextRead()
    const late = loadSettings()
    await until(() => calls.some((c) => c.method === 'GET' && c.address === '/api/settings'), 'the late read sent')
    assert.equal(await setNetSwitch('enable_ipv6', true), true)
    release()
    assert.equal(await late, true)
    assert.equal(state.settings.enable_ipv6, true, `ETags ${tags}: the switch as the router holds it`)
    assert.deepEqual(state.unsaved, {})
  }
})

test('a save refused because the record moved on goes again on top of it', async () => {
  await loadSettings()
  const edited = []
  router.answer['POST /api/settings'] = (call) => {
    delete router.answer['POST /api/settings']
    storeElsewhere({ ...router.saved, tun_mode: 'tun' }) // another page saves just before this one arrives
    edited.push(call.body)
    return daemon('POST', '/api/settings', call.body, call.ifMatch)
  }
  assert.equal(await setNetSwitch('enable_ipv6', true), true)
  assert.equal(edited.length, 1, 'the first one refused')
  assert.deepEqual(router.saved, { ...OWNER, tun_mode: 'tun', enable_ipv6: true }, 'both changes held')
  assert.deepEqual([state.settings.tun_mode, state.settings.enable_ipv6], ['tun', true])
})

test('rules saved on two pages: each page’s rows added to the other’s', async () => {
  router.saved = { ...OWNER, prepend_rules: [] }
  await loadSettings()
  addRule('prepend')
  state.prependRows[0].payload = 'b-rule.example'
  // another page saves its rule after this one was read
  storeElsewhere({ ...router.saved, prepend_rules: ['DOMAIN-SUFFIX,a-rule.example,Proxy'] })
  assert.equal(await saveRules(), true)
  assert.deepEqual(router.saved.prepend_rules, ['DOMAIN-SUFFIX,a-rule.example,Proxy', 'DOMAIN-SUFFIX,b-rule.example,Proxy'])
  assert.deepEqual(
    state.prependRows.map((r) => r.payload),
    ['a-rule.example', 'b-rule.example'],
    'the table shows both',
  )
  // a row removed here goes; the other page's stays
  state.prependRows.splice(1, 1)
  assert.equal(await saveRules(), true)
  assert.deepEqual(router.saved.prepend_rules, ['DOMAIN-SUFFIX,a-rule.example,Proxy'])
})

test('the same row edited on two pages: nothing of it is sent and the owner is asked', async () => {
  await loadSettings()
  state.prependRows[1].policy = 'REJECT'
  const theirs = ['DOMAIN-SUFFIX,a.example,Proxy', 'DOMAIN-SUFFIX,b.example,Proxy', 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve']
  storeElsewhere({ ...router.saved, prepend_rules: theirs })
  const before = posts().length
  assert.equal(await saveRules(), false)
  assert.equal(posts().length, before, 'nothing sent')
  assert.deepEqual(router.saved.prepend_rules, theirs)
  assert.match(state.failure, /同一条/)
  assert.deepEqual(
    state.prependRows.map((r) => r.policy),
    ['Proxy', 'Proxy', 'DIRECT', 'REJECT'],
    'the router’s rows, then the owner’s',
  )
  // saved again as shown: the owner's row goes in
  assert.equal(await saveRules(), true)
  assert.deepEqual(router.saved.prepend_rules, [...theirs, 'DOMAIN-SUFFIX,b.example,REJECT'])
})

test('a start followed to facts: a lost status read or a start over with no core is no success', async () => {
  await loadSettings()
  const cases = [
    // name, status replies one after another (null: lost), the record after, outcome
    ['a read lost mid-start, then the start fails', [true, null, true, false], false, 'failed'],
    ['start over with no core, then the watchdog gives up', [true, 'down', 'down', false], false, 'failed'],
    ['a read lost, then the core runs', [true, null, false], true, 'started'],
  ]
  for (const [name, replies, proxyAfter, outcome] of cases) {
    const left = [...replies]
    router.answer['GET /api/status'] = () => {
      const now = left.length > 1 ? left.shift() : left[0]
      if (now === null) return Promise.reject(new TypeError('Failed to fetch'))
      const over = now === false
      if (over) router.saved = { ...router.saved, proxy_enabled: proxyAfter }
      const running = over && proxyAfter
      return new Response(JSON.stringify({ core: { installed: true }, auth: { logged_in: true }, openclash: { starting: now === true, running } }), {
        headers: { 'Content-Type': 'application/json' },
      })
    }
    router.saved = { ...router.saved, proxy_enabled: true }
    assert.equal(await followStart(), outcome, name)
    assert.equal(state.settings.proxy_enabled, proxyAfter, name)
  }
})

test('a row added and not filled in yet stays when another device’s rows arrive', async () => {
  await loadSettings()
  addRule('prepend')
  storeElsewhere({ ...router.saved, prepend_rules: [...router.saved.prepend_rules, 'DOMAIN-SUFFIX,c.example,Proxy'] })
  await loadSettings()
  assert.deepEqual(
    state.prependRows.map((r) => r.payload),
    ['a.example', 'b.example', '10.0.0.0/8', 'c.example', ''],
    'the new rows, then the empty one',
  )
})
