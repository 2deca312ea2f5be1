// A core start begun elsewhere (another page or device, the router itself)
// whose outcome the page could not learn within a save's time limit, against
// test/support/settings-daemon.js: the page says it does not know yet, and
// the first status read that answers ends it, as the records say. The time
// runs on the test's clock.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { daemon, freshPage, OWNER, router } from './support/settings-daemon.js'

// (the page's language is set on its document)
globalThis.document = { documentElement: {} }

const { state } = await import('../src/store/state.js')
const { sayStartEnded } = await import('../src/store/follow.js')
const { setLocale } = await import('../src/store/ui.js')

const lost = () => Promise.reject(new TypeError('Failed to fetch'))

beforeEach(() => {
  freshPage()
  state.toast = ''
})

/** Runs the test's clock in 250 ms steps until DONE() holds, letting replies arrive in between. */
async function runClock(t, done, what, limitMs = 15 * 60000) {
  for (let passed = 0; !done(); passed += 250) {
    assert.ok(passed < limitMs, `waited for ${what}`)
    for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r))
    t.mock.timers.tick(250)
  }
}

test('“not known yet” about a start ends with the first status read that answers', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })
  const cases = [
    ['the core runs', true, '', '代理服务已成功启动！'],
    ['the router turned the proxy off', false, '代理服务没能启动，路由器已将它关闭', null],
  ]
  for (const [name, proxyOn, failure, toast] of cases) {
    Object.assign(state, { toast: '', failure: '' })
    router.saved = { ...OWNER, proxy_enabled: proxyOn }
    // the status reads are lost for a while after the follow gave up
    let lostReads = 4
    router.answer['GET /api/status'] = () => (lostReads-- > 0 ? lost() : daemon('GET', '/api/status'))
    sayStartEnded('unknown')
    assert.equal(state.failure, '还不知道代理服务是否已启动：路由器仍未给出结果，页面会继续读取')
    // said in the page's language, as it changes
    setLocale('en')
    assert.equal(state.failure, 'Whether the proxy started is not known yet: the router has given no outcome; the page keeps reading')
    setLocale('zh-CN')
    await runClock(t, () => state.failure !== '还不知道代理服务是否已启动：路由器仍未给出结果，页面会继续读取', `${name}: an outcome`)
    assert.equal(state.failure, failure, name)
    if (toast) assert.equal(state.toast, toast, name)
    assert.equal(lostReads, -1, `${name}: ended by the first read that answered`)
  }
})
