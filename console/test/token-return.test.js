// A token the daemon refused for a while and then takes again (the
// router's token came back): the page asks by itself, and at the first
// request that passes the guard its polls go on, what changed elsewhere
// meanwhile is read, and the change that waited goes out. Against
// test/support/settings-daemon.js.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { freshPage, gets, json, router, storeElsewhere } from './support/settings-daemon.js'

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
const { setNetSwitch } = await import('../src/store/proxy.js')
const { stopMetrics } = await import('../src/store/session.js')
const { t } = await import('../src/store/ui.js')

// the daemon refuses every request while REFUSING (its token was replaced)
let refusing = false
const daemonFetch = globalThis.fetch
globalThis.fetch = (address, init) => {
  if (refusing) return Promise.resolve(json({ error: 'Unauthorized', message: '未提供有效管理凭据或 Token 已失效' }, 401))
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

test('after a token refusal the page comes back by itself at the first request that works', async () => {
  freshPage()
  router.answer['GET /api/metrics'] = () => json({ cpu_percent: 1 })
  api.setUpToken()
  await startPage()
  await within(10000, () => gets('/api/metrics').length > 0, 'the metrics poll')

  refusing = true
  await within(10000, () => state.tokenRefused, 'the refusal seen')
  const typed = setNetSwitch('enable_ipv6', true)
  await within(10000, () => state.failure !== '', 'the change waits')
  assert.equal(state.failure, t('toast.saveWaitsToken'), 'it says the change is saved once the token works')
  assert.equal(state.unsaved.enable_ipv6, true)
  // another device turns autostart on meanwhile; then the token works again
  storeElsewhere({ ...router.saved, autostart: true })
  const polls = gets('/api/metrics').length
  refusing = false

  await within(60000, () => router.saved.enable_ipv6 === true, 'the waiting change saved')
  await typed
  assert.equal(state.tokenRefused, false)
  assert.equal(state.settings.autostart, true, 'the change made elsewhere shown')
  assert.equal(router.saved.autostart, true, 'and kept')
  await within(10000, () => gets('/api/metrics').length >= polls + 2, 'the metrics poll going on')
  assert.deepEqual(state.unsaved, {})
  assert.equal(state.failure, '')
  stopMetrics()
  state.tokenRefused = true // nothing more by itself after the test
  state.tokenMissing = true
})
