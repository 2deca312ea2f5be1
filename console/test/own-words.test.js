// What the page says in the owner's language where the daemon's own words
// (Chinese) or the browser's would mislead: a save given up after the
// record kept moving on (against test/support/settings-daemon.js). (Work
// whose outcome is not known: kept-replies.test.js.)
import assert from 'node:assert/strict'
import { afterEach, beforeEach, test } from 'node:test'
import { daemon, freshPage, router, storeElsewhere } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { setNetSwitch } = await import('../src/store/proxy.js')
const { loadSettings } = await import('../src/store/settings.js')

beforeEach(freshPage)
afterEach(() => {
  state.locale = 'zh-CN'
})

const GIVEN_UP = {
  'zh-CN': '设置已在其他页面或设备上更改，这次没能保存；本页的修改仍保留并标为未保存，下次保存时会在路由器最新的设置上发出',
  'zh-TW': '設定已在其他頁面或裝置上變更，這次未能儲存；本頁的修改仍保留並標為未儲存，下次儲存時會在路由器最新的設定上送出',
  en: "The settings were changed on another page or device, so this save did not go through; your changes stay here, marked unsaved, and the next save sends them on the router's newest settings",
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
