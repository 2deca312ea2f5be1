// Work whose reply was lost is judged by the router's records of that work
// alone (against test/support/settings-daemon.js, with the install
// progress, the geo rows and the status answered here): an install by its
// progress moving past where it stood, a geo download by its row, a start
// by the status and the record it left; a revision made by someone else's
// save proves nothing, and what the records cannot tell is said as not
// known. The time limits (a minute and more) run on the test's clock.
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'
import { daemon, freshPage, json, OWNER, posts, router } from './support/settings-daemon.js'

const { state } = await import('../src/store/state.js')
const { coreView, followInstall, installCore } = await import('../src/store/core.js')
const { downloadOne, geo, loadGeo } = await import('../src/store/geo.js')
const { sayStartEnded } = await import('../src/store/follow.js')
const { flipSwitch } = await import('../src/store/proxy.js')
const { syncSubscription } = await import('../src/store/groups.js')
const { loadSettings } = await import('../src/store/settings.js')

const lost = () => Promise.reject(new TypeError('Failed to fetch'))
const RUN = '0a1b2c3d'
let revision = 100
/** A reply of the router's records, each newer than the last: other devices keep saving. */
const newer = (v) => json(v, 200, { 'X-Zarn-Revision': `${RUN}.${++revision}` })

beforeEach(() => {
  freshPage()
  state.toast = ''
  coreView.installing = false
  coreView.progress = { percent: 0, message: '' }
})

/** Runs the test's clock in 250 ms steps until DONE() holds, letting replies arrive in between. */
async function runClock(t, done, what, limitMs = 15 * 60000) {
  for (let passed = 0; !done(); passed += 250) {
    assert.ok(passed < limitMs, `waited for ${what}`)
    for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r))
    t.mock.timers.tick(250)
  }
}

/** Runs the clock until PROMISE settles; resolves to its value. */
async function settle(t, promise, what) {
  let done = false
  promise.finally(() => (done = true)).catch(() => {})
  await runClock(t, () => done, what)
  return promise
}

const ENDED = { status: 'installed', message: '已安装 Mihomo v1.19.40（ARM64）→ "/etc/openclash/core/clash_meta"', percent: 100 }

test('an install whose request never reached the router is not taken as done when others save meanwhile', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })
  const cases = [
    // name, progress replies (after the page read the end shown before), what the page ends on
    ['the progress stands where it stood', () => newer(ENDED), ['', '下载网络请求异常: 无法连接到路由器']],
    ['no progress read answers', lost, ['', '不知道核心是否已重新安装：没有收到路由器的答复，也读不到它的安装进度']],
    ['the progress moved past it: another end', () => newer({ ...ENDED, message: '已安装 Mihomo v1.19.41' }), ['已安装 Mihomo v1.19.41', '']],
  ]
  for (const [name, progress, [toast, failure]] of cases) {
    Object.assign(state, { toast: '', failure: '' })
    router.answer['GET /api/core/progress'] = () => newer(ENDED)
    await settle(t, followInstall(), 'the page reads where the progress stands')
    router.answer['POST /api/core/install'] = lost
    router.answer['GET /api/core/progress'] = progress
    await settle(t, installCore(true), `${name}: the install followed`)
    assert.equal(state.failure, failure, name)
    if (toast !== '') assert.equal(state.toast, toast, name)
    else assert.ok(!state.toast.startsWith('已安装'), `${name}: never said installed`)
    assert.equal(coreView.installing, false, name)
  }
})

test('a geo download the rows cannot tell is not known, never a failure; its words go once the file is ready', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })
  const cases = [
    // the file was ready: fetched again, the same size
    ['a ready file', { exists: true, size: 4096 }, '', '不知道 Country.mmdb 是否已下载：没有收到路由器的答复（无法连接到路由器），它的文件记录也没有变化'],
    // the file is missing still: the words stay until the rows show it
    ['a missing file', { exists: false, size: 0 }, '不知道 Country.mmdb 是否已下载：没有收到路由器的答复（无法连接到路由器），它的文件记录也没有变化', ''],
  ]
  for (const [name, row, failure, toast] of cases) {
    Object.assign(state, { toast: '', failure: '' })
    let now = row
    router.answer['GET /api/geo/status'] = () => newer([{ name: 'Country.mmdb', ...now }])
    await loadGeo()
    router.answer['POST /api/geo/update'] = lost
    await settle(t, downloadOne('Country.mmdb'), `${name}: the download followed`)
    assert.equal(state.failure, failure, name)
    if (toast !== '') assert.equal(state.toast, toast, name)
    assert.ok(!state.failure.startsWith('下载出错'), name)
    now = { exists: true, size: 5000 }
    await loadGeo()
    assert.equal(state.failure, '', `${name}: withdrawn once the row shows the file ready`)
  }
})

test('a sync whose reply was lost ends on the account’s refresh, fails when the account showed none, and is not known unread', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })
  const cases = [
    // name, what the status reads do after the sync was sent, the failure shown, whether it synced
    ['refreshed, its core start slower than the follow', 'refreshed', '', true],
    ['the account never shows a refresh', 'same', '同步订阅没有收到回复，路由器上的账号此后也没有更新订阅：订阅没有同步', false],
    ['no status read answers', 'lost', '不知道订阅是否已同步：没有收到路由器的答复（无法连接到路由器），也读不到它的账号记录', false],
  ]
  for (const [name, after, failure, synced] of cases) {
    Object.assign(state, { toast: '', failure: '', syncBusy: false, loggedIn: true })
    state.account = { ...state.account, email: 'a@x' }
    let auth = { logged_in: true, email: 'a@x', last_subscribe_time: '1700000000' }
    let reads = 'same'
    const status = () => json({ core: { installed: true }, auth, openclash: { running: true, starting: reads === 'refreshed' } })
    router.answer['GET /api/status'] = () => (reads === 'lost' ? lost() : status())
    router.answer['GET /api/proxy-groups'] = () => json([])
    router.answer['POST /api/subscribe/fetch'] = () => {
      reads = after
      if (after === 'refreshed') auth = { ...auth, last_subscribe_time: '1700000100' }
      return lost()
    }
    assert.equal(await settle(t, syncSubscription(), `${name}: the sync followed`), synced, name)
    assert.equal(state.failure, failure, name)
  }
})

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
    await runClock(t, () => state.failure !== '还不知道代理服务是否已启动：路由器仍未给出结果，页面会继续读取', `${name}: an outcome`)
    assert.equal(state.failure, failure, name)
    if (toast) assert.equal(state.toast, toast, name)
    assert.equal(lostReads, -1, `${name}: ended by the first read that answered`)
  }
})

test('a start of the page’s own that failed before its lost reply is said failed, its reason not received', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() })
  const cases = [
    // name, the daemon takes the save, another device saves meanwhile, the page reads the record before the
    // reply is lost (a newer revision seen elsewhere), the failure shown
    ['the start failed at once', true, false, false, '代理服务没能启动，路由器已将它关闭；失败的原因随答复丢失，没有收到'],
    ['…and the page read the record it left before the reply was lost', true, false, true, '代理服务没能启动，路由器已将它关闭；失败的原因随答复丢失，没有收到'],
    ['the save never reached the router', false, false, false, '网络请求失败'],
    ['it never reached it, and another device saved', false, true, true, '网络请求失败'],
  ]
  for (const [name, taken, elsewhere, readBefore, failure] of cases) {
    freshPage()
    router.saved = { ...OWNER, proxy_enabled: false }
    await loadSettings()
    router.startFails = true
    router.answer['POST /api/settings'] = async (call) => {
      delete router.answer['POST /api/settings']
      if (taken) daemon('POST', '/api/settings', call.body, call.ifMatch)
      if (elsewhere) {
        router.saved = { ...router.saved, lan_port: 7901 }
        router.rev++
      }
      if (readBefore) await loadSettings()
      return lost()
    }
    await settle(t, flipSwitch('proxy_enabled'), `${name}: the save`)
    assert.equal(state.settings.proxy_enabled, false, `${name}: the switch as the router has it`)
    assert.equal(state.failure, failure, name)
    assert.equal(posts().length, 1, `${name}: never sent again`)
  }
})
