// What the page says in the owner's language where the daemon's own words
// (Chinese) or the browser's would mislead: a save given up after the
// record kept moving on, and a sync whose reply was lost while the router
// answered the reads that followed it (against test/support/settings-daemon.js).
import assert from 'node:assert/strict'
import { afterEach, beforeEach, test } from 'node:test'
import { daemon, freshPage, json, router, storeElsewhere } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { setNetSwitch } = await import('../src/store/proxy.js')
const { syncSubscription } = await import('../src/store/groups.js')
const { loadSettings } = await import('../src/store/settings.js')

beforeEach(freshPage)
afterEach(() => {
  state.locale = 'zh-CN'
})

const GIVEN_UP = {
  'zh-CN': '保存期间路由器上的设置一再被其他页面或设备更改：本次改动没有保存',
  'zh-TW': '儲存期間路由器上的設定一再被其他頁面或裝置更改：本次改動沒有儲存',
  en: "The router's settings kept being changed on another page or device while this page saved: this change was not saved",
}

test('a save given up after the record kept moving on says so in the page’s language', async () => {
  for (const [locale, want] of Object.entries(GIVEN_UP)) {
    freshPage()
    state.locale = locale
    await loadSettings()
    // another page saves just before each of this page's tries arrives
    router.answer['POST /api/settings'] = (call) => {
      storeElsewhere({ ...router.saved, lan_port: router.saved.lan_port + 1 })
      return daemon('POST', '/api/settings', call.body, call.ifMatch)
    }
    assert.equal(await setNetSwitch('enable_ipv6', true), false, locale)
    assert.equal(state.failure, want, locale)
  }
})

test('a sync whose reply was lost says what the router’s account shows', async () => {
  state.locale = 'en'
  await loadSettings()
  router.answer['POST /api/subscribe/fetch'] = () => {
    // the router signs out (another page) while the sync's reply is lost
    router.answer['GET /api/status'] = () => json({ core: { installed: true }, auth: { logged_in: false }, openclash: {} })
    return Promise.reject(new TypeError('Failed to fetch'))
  }
  assert.equal(await syncSubscription(), false)
  assert.equal(state.failure, 'No reply came to the sync, and the router shows no account signed in: the subscription was not synced')
})
