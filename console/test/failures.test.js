// Failures that are no longer true go by themselves: each says what it is
// about, and goes once all of that has ended (the settings were read, the
// same setting was saved, the same action worked); one about something else
// that worked stays. The stand-in daemon answers as the real one does: a
// record is replaced whole, a proxy-on record naming one of the core's own
// ports is refused unsaved (422), a failed start leaves the record saved
// with the proxy off (500).
import assert from 'node:assert/strict'
import { beforeEach, test } from 'node:test'

globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '', pathname: '/' },
  history: { state: null, replaceState() {} },
  addEventListener() {},
}

const { afterEnded, changedFields, failureOf, refusedFields } = await import('../src/lib/failure.js')
const { defaultSettings } = await import('../src/lib/settings.js')

test('a failure goes once everything it reports has ended, and never when it names nothing', () => {
  const port = failureOf('端口被占用', ['lan_port', 'lan_port'])
  assert.deepEqual(port.about, ['lan_port'])
  const cases = [
    // failure, the conditions that ended, what is left (null: withdrawn)
    [port, ['enable_ipv6'], port],
    [port, ['lan_port'], null],
    [port, ['enable_ipv6', 'lan_port'], null],
    [failureOf('x', ['geo:a', 'geo:b']), ['geo:a'], { message: 'x', about: ['geo:b'] }],
    [failureOf('x', ['geo:a', 'geo:b']), ['geo:b', 'geo:a'], null],
    [failureOf('stays until closed'), ['lan_port', 'settings-read'], failureOf('stays until closed')],
    [null, ['lan_port'], null],
  ]
  for (const [failure, ended, left] of cases) {
    assert.deepEqual(afterEnded(failure, ended), left, `${failure?.message} after ${ended}`)
  }
})

test('a refused save is about what the daemon’s record lacks of it', () => {
  const off = { ...defaultSettings(), lan_port: 7900 }
  const on = { ...off, proxy_enabled: true }
  const cases = [
    // name, the record before, sent, the record read back (null: could not be read), what the failure is about
    ['port refused, nothing saved', on, { ...on, lan_port: 7892 }, on, ['lan_port']],
    ['start failed: the run mode was saved, the switch was not', off, { ...on, tun_mode: 'tun' }, { ...off, tun_mode: 'tun' },
      ['proxy_enabled']],
    ['start failed on a change of another setting: about the switch', on, { ...on, block_dot: false },
      { ...off, block_dot: false }, ['proxy_enabled']],
    ['not read back: every change', off, { ...on, tun_mode: 'tun' }, null, ['proxy_enabled', 'tun_mode']],
    ['read back holding all of it: every change', off, { ...off, block_quic: false }, { ...off, block_quic: false },
      ['block_quic']],
  ]
  for (const [name, before, sent, read, about] of cases) assert.deepEqual(refusedFields(sent, before, read), about, name)
  assert.deepEqual(changedFields({ ...off, prepend_rules: ['MATCH,DIRECT'] }, off), ['prepend_rules'])
})

// The stand-in daemon.
const CORE_PORTS = [7890, 7891, 7892]
let saved
let startFails
let answer // 'METHOD path' → the reply of a test's choice
const calls = []
const json = (v, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
const fail = (message, status = 500) => json({ message, success: false }, status)

function daemon(method, path, body) {
  if (method === 'GET' && path === '/api/settings') return json(saved)
  if (method === 'GET' && path === '/api/proxy-groups') return json([{ name: 'Proxy', type: 'Selector', now: 'A', all: ['A', 'B'] }])
  if (method === 'GET' && path === '/api/nodes/meta') return json({})
  if (method === 'GET' && path === '/api/status') return json({ core: { installed: true }, auth: { logged_in: true } })
  if (method === 'POST' && path === '/api/settings') {
    const record = { ...defaultSettings(), ...body }
    if (record.proxy_enabled && CORE_PORTS.includes(record.lan_port)) {
      return fail(`设置未保存：局域网代理端口 ${record.lan_port} 已被核心自身的监听占用（7890、7891、7892 均不可用）`, 422)
    }
    saved = record
    if (record.proxy_enabled && startFails) {
      saved.proxy_enabled = false
      return json({ error: 'core_start_failed', message: '核心转发端口 7892 未能监听', success: false }, 500)
    }
    return json({ message: record.proxy_enabled ? '代理服务已成功启动！' : '配置已保存。', success: true })
  }
  return new Response('404 Not Found', { status: 404 })
}

globalThis.fetch = async (address, init) => {
  const body = init.body === undefined ? undefined : JSON.parse(init.body)
  calls.push({ method: init.method, address, body })
  const special = answer[`${init.method} ${address}`]
  if (special) return special(body)
  return daemon(init.method, address, body)
}

const { state } = await import('../src/store/state.js')
const { loadSettings } = await import('../src/store/settings.js')
const { queueSave, saveSettings } = await import('../src/store/save.js')
const { syncSubscription } = await import('../src/store/groups.js')
const { pingAll, pingGroup, switchNode } = await import('../src/store/nodes.js')
const { runCheck } = await import('../src/store/unlock.js')
const { restartService } = await import('../src/store/core.js')
const { downloadOne, downloadTicked, geo } = await import('../src/store/geo.js')
const { closeFailure } = await import('../src/store/ui.js')

/** Changes the page's record as the owner does and saves it. */
async function change(fields) {
  Object.assign(state.settings, fields)
  return queueSave()
}

beforeEach(async () => {
  calls.length = 0
  saved = { ...defaultSettings(), proxy_enabled: true, lan_port: 7900 }
  startFails = false
  answer = {}
  Object.assign(state, { loggedIn: true, toast: '', settingsRead: false, tokenRefused: false, syncBusy: false })
  closeFailure()
  state.settings = defaultSettings()
  state.core.installed = true
  await loadSettings()
})

test('a refused port stays through saves of other settings and goes once the port is saved', async () => {
  assert.equal(await change({ lan_port: 7892 }), false)
  const refusal = '设置未保存：局域网代理端口 7892 已被核心自身的监听占用（7890、7891、7892 均不可用）'
  assert.equal(state.failure, refusal)
  assert.equal(state.settings.lan_port, 7900, 'the daemon’s port shows again')
  assert.equal(await change({ enable_ipv6: true }), true)
  assert.equal(await change({ block_quic: false }), true)
  assert.equal(state.failure, refusal, 'still true: the port asked for was not taken')
  assert.equal(await change({ lan_port: 7901 }), true)
  assert.equal(state.failure, '')
  assert.equal(saved.lan_port, 7901)
})

test('a failed start is about the switch alone: the run mode saved with it does not keep it', async () => {
  saved.proxy_enabled = false
  await loadSettings()
  startFails = true
  assert.equal(await change({ proxy_enabled: true, tun_mode: 'tun' }), false)
  assert.equal(state.failure, '核心转发端口 7892 未能监听')
  assert.equal(state.settings.tun_mode, 'tun', 'the daemon saved the run mode')
  startFails = false
  assert.equal(await change({ tun_mode: 'mixed' }), true)
  assert.equal(state.failure, '核心转发端口 7892 未能监听')
  assert.equal(await change({ proxy_enabled: true }), true)
  assert.equal(state.failure, '')
})

test('“the settings are not read yet” goes once a read worked', async () => {
  state.settingsRead = false
  answer['GET /api/settings'] = () => fail('busy')
  assert.equal(await saveSettings(), false)
  assert.equal(state.failure, '尚未读取到路由器的设置，这次修改没有保存，正在重新读取…')
  assert.equal(await loadSettings(), false)
  assert.equal(state.failure, '尚未读取到路由器的设置，这次修改没有保存，正在重新读取…', 'a failed read ends nothing')
  delete answer['GET /api/settings']
  assert.equal(await loadSettings(), true)
  assert.equal(state.failure, '')
})

test('an action’s failure goes when the same action works, not when another one does', async () => {
  const group = { name: 'Proxy', all: ['A', 'B'] }
  const cases = [
    // name, the failing call and its refusal, another call that works, the same call working again
    ['sync', ['POST /api/subscribe/fetch', () => syncSubscription()], () => runCheck(['google']), () => syncSubscription()],
    ['service check', ['POST /api/service-probe', () => runCheck(['google'])], () => syncSubscription(), () => runCheck()],
    ['restart', ['POST /api/service/restart', () => restartService()], () => syncSubscription(), () => restartService()],
    ['node switch', ['POST /api/proxy-groups/select', () => switchNode('Proxy', 'B')], () => switchNode('Other', 'B'),
      () => switchNode('Proxy', 'A')],
    ['group test', ['POST /api/nodes/ping', () => pingGroup(group)], () => syncSubscription(), () => pingAll()],
    ['geo file', ['POST /api/geo/update', () => downloadOne('geoip.dat')], () => downloadOne('geosite.dat'),
      () => {
        geo.ticked.clear()
        geo.ticked.add('geoip.dat')
        return downloadTicked()
      }],
  ]
  const works = {
    'POST /api/subscribe/fetch': () => json({ success: true }),
    'POST /api/service-probe': () => json([{ name: 'google', status: 'available', region: 'US', delay: 80 }]),
    'POST /api/service/restart': () => json({ success: true }),
    'POST /api/proxy-groups/select': () => json({ success: true }),
    'POST /api/nodes/ping': () => json({ A: 120, B: 90 }),
    'POST /api/geo/update': (body) => json({ message: `成功更新 ${body.files.length} 个文件` }),
  }
  for (const [name, [route, failing], other, again] of cases) {
    answer = { ...works, [route]: () => new Response('上游忙', { status: 502 }) }
    await failing()
    assert.match(state.failure, /上游忙/, name)
    const shown = state.failure
    answer = { ...works }
    await other()
    assert.equal(state.failure, shown, `${name}: another action that worked`)
    await again()
    assert.equal(state.failure, '', `${name}: the same action worked`)
  }
})
