// A token the daemon refused for a while, then a token it takes: its own
// came back (the page asks by itself) or the embedding window posted a new
// one. At the first request that passes the guard the polls go on, what
// changed elsewhere meanwhile is read, and the changes that waited go out
// once, in one save. Against test/support/settings-daemon.js.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { freshPage, gets, json, listeners, posts, router, storeElsewhere } from './support/settings-daemon.js'

globalThis.window.matchMedia = () => ({ matches: false, addEventListener() {} })
globalThis.document = {
  documentElement: { lang: '', classList: { toggle() {} }, setAttribute() {}, style: { setProperty() {} } },
  body: { style: {} },
  visibilityState: 'visible',
  addEventListener() {},
}

const api = await import('../src/api.js')
const { state } = await import('../src/store/state.js')
const { startPage } = await import('../src/store/start.js')
const { pickTunMode, setLanPort } = await import('../src/store/proxy.js')
const { stopMetrics } = await import('../src/store/session.js')
const { t } = await import('../src/store/ui.js')

// The daemon takes only the token it holds now (a restart replaces it).
let daemonToken = 'tok-1'
let refusedAsks = 0 // status reads refused: the page asking whether its token works again
const daemonFetch = globalThis.fetch
globalThis.fetch = (address, init) => {
  if (init.headers.get('Authorization') !== `Bearer ${daemonToken}`) {
    if (address === '/api/status') refusedAsks++
    return Promise.resolve(json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效' }, 401))
  }
  return daemonFetch(address, init)
}
router.answer['GET /api/metrics'] = () => json({ cpu_percent: 1 })

/** Waits for COND up to LIMIT ms (the page asks again at most 30 s apart). */
async function within(limit, cond, what) {
  const end = Date.now() + limit
  while (!cond()) {
    assert.ok(Date.now() < end, `waited for ${what}`)
    await new Promise((r) => setTimeout(r, 20))
  }
}

/** The embedding window posts TOKEN to the page. */
function postToken(token) {
  const message = listeners.find((l) => l.type === 'message').fn
  message({ data: { token }, source: globalThis.window.parent })
}

// How the working token comes back: [name, the daemon starts refusing, the
// working token arrives, whether it comes from outside the page's own asks].
const WAYS = [
  ["the router's token came back", () => (daemonToken = 'tok-elsewhere'), () => (daemonToken = 'tok-1'), false],
  ['the embedding window posted the new one', () => (daemonToken = 'tok-2'), () => postToken('tok-2'), true],
]

test('after a token refusal the page comes back at the first request that works, and the waiting changes go once', async () => {
  freshPage()
  router.answer['GET /api/metrics'] = () => json({ cpu_percent: 1 })
  api.setUpToken()
  await startPage()
  await within(10000, () => gets('/api/metrics').length > 0, 'the metrics poll')

  for (const [i, [name, refuse, arrive, posted]] of WAYS.entries()) {
    refuse()
    await within(10000, () => state.tokenRefused, `${name}: the refusal seen`)
    const port = 9100 + i
    const typed = [setLanPort(String(port)), pickTunMode(i === 0 ? 'tun' : 'mixed')]
    await within(10000, () => state.failure !== '', `${name}: the changes wait`)
    assert.equal(state.failure, t('toast.saveWaitsToken'), `${name}: it says the changes are saved once the token works`)
    assert.deepEqual(Object.keys(state.unsaved).sort(), ['lan_port', 'tun_mode'], name)
    if (posted) {
      // The page asks twice more whether its token works (the second at
      // least 4 s after the first): the save's own try 2 s after it waited
      // has found the token refused and stopped, so only the posted token
      // can send the changes now.
      const asks = refusedAsks
      await within(60000, () => refusedAsks >= asks + 2, `${name}: two more asks`)
    }
    // another device changes another field meanwhile; then the working token arrives
    storeElsewhere({ ...router.saved, block_dot: !router.saved.block_dot })
    const elsewhere = router.saved.block_dot
    const polls = gets('/api/metrics').length
    const sent = posts().length
    arrive()

    await within(60000, () => router.saved.lan_port === port, `${name}: the waiting changes saved`)
    assert.deepEqual(await Promise.all(typed), [false, false], `${name}: their own saves waited`)
    assert.equal(state.tokenRefused, false, name)
    assert.equal(state.settings.block_dot, elsewhere, `${name}: the change made elsewhere shown`)
    assert.deepEqual(posts().slice(sent), [{ ...router.saved }], `${name}: one save with both changes, on the router's record`)
    assert.equal(router.saved.tun_mode, i === 0 ? 'tun' : 'mixed', name)
    assert.equal(router.saved.block_dot, elsewhere, `${name}: and kept`)
    await within(10000, () => gets('/api/metrics').length >= polls + 2, `${name}: the metrics poll going on`)
    assert.deepEqual(state.unsaved, {}, name)
    assert.equal(state.failure, '', name)
    assert.equal(posts().length, sent + 1, `${name}: sent once`)
  }
  stopMetrics()
  state.tokenRefused = true // nothing more by itself after the test
  state.tokenMissing = true
})
