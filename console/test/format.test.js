import assert from 'node:assert/strict'
import test from 'node:test'
import {
  bytesText,
  clockText,
  delayClass,
  delayText,
  expireDate,
  mirrorDelayClass,
  mirrorDelayText,
  mirrorHost,
  nodeDelay,
  usedPercent,
  versionText,
} from '../src/lib/format.js'

test('byte texts', () => {
  const cases = [
    [0, '0 B'],
    [undefined, '0 B'],
    [1610612736, '1.5 GB'],
    [1073741824, '1.0 GB'],
    [1073741823, '1024.0 MB'],
    [524288000, '500.0 MB'],
    [1024, '0.0 MB'],
    [5 * 1024 ** 4, '5120.0 GB'],
  ]
  for (const [v, want] of cases) assert.equal(bytesText(v), want, String(v))
})

test('used share of the quota', () => {
  const cases = [
    [1610612736, 0, 0],
    [50, 200, 25],
    [1, 3, 33],
    [2, 3, 67],
    [300, 200, 100],
    [0, 100, 0],
    [-5, 100, 0],
  ]
  for (const [used, total, want] of cases) assert.equal(usedPercent(used, total), want, `${used}/${total}`)
})

test('expiry dates: local YYYY-MM-DD, nothing for none or nonsense', () => {
  const secs = new Date(2031, 0, 5, 12, 0, 0).getTime() / 1000
  assert.equal(expireDate(secs), '2031-01-05')
  for (const none of [0, null, undefined, '', 'soon', NaN, Infinity, 1e20]) {
    assert.equal(expireDate(none), '', String(none))
  }
})

test('node delays: scaled text, class from the measured value', () => {
  const cases = [
    [250, '100ms', 'ping-fast'],
    [1200, '480ms', 'ping-medium'],
    [2, '1ms', 'ping-fast'],
    [799, '320ms', 'ping-fast'],
    [800, '320ms', 'ping-medium'],
    [1500, '600ms', 'ping-slow'],
  ]
  for (const [ms, text, cls] of cases) {
    assert.equal(delayText(ms), text, String(ms))
    assert.equal(delayClass(ms), cls, String(ms))
  }
  assert.equal(delayClass(-1), 'ping-timeout')
})

test('node delay badge: spinner while testing, time-out word, nothing untested', () => {
  const cases = [
    [-2, { cls: 'ping-testing', text: '' }],
    [-1, { cls: 'ping-timeout', text: '超时' }],
    [1200, { cls: 'ping-medium', text: '480ms' }],
    [undefined, null],
    [0, null],
  ]
  for (const [d, badge] of cases) assert.deepEqual(nodeDelay(d, '超时'), badge, String(d))
})

test('mirror latency texts and classes', () => {
  const cases = [
    [120, '120ms', 'fast'],
    [-1, '超时', 'timeout'],
    [undefined, '...', 'unknown'],
    [null, '...', 'unknown'],
    [349, '349ms', 'fast'],
    [350, '350ms', 'medium'],
    [800, '800ms', 'slow'],
  ]
  for (const [d, text, cls] of cases) {
    assert.equal(mirrorDelayText(d, '超时'), text, String(d))
    assert.equal(mirrorDelayClass(d), cls, String(d))
  }
})

test('version texts', () => {
  const cases = [
    ['', '未安装'],
    ['Mihomo Meta v1.19.2 linux mips', 'v1.19.2'],
    ['Mihomo Meta alpha-g1a2b3c linux amd64 with go1.22', 'alpha-g1a2b3c'],
    ['mihomometa   1.18 x', '1.18'],
    ['v2.0.0-rc_1.x+build', 'v2.0.0-rc_1.x'],
    ['Mihomo Meta', 'Mihomo Meta'],
    ['未知版本', '未知版本'],
    ['V1.2.3', 'V1.2.3'],
  ]
  for (const [v, want] of cases) assert.equal(versionText(v, '未安装'), want, v)
})

test('mirror host texts', () => {
  const cases = [
    ['https://ghproxy.example.net/https://github.com/', 'ghproxy.example.net'],
    ['mirror.example.org/gh/', 'mirror.example.org'],
    ['http://10.0.0.1:8080/x', '10.0.0.1'],
    ['https://[bad', '[bad'],
  ]
  for (const [url, want] of cases) assert.equal(mirrorHost(url), want, url)
})

test('clock text', () => {
  assert.equal(clockText(new Date(2030, 0, 1, 7, 5, 9)), '07:05:09')
  assert.equal(clockText(new Date(2030, 0, 1, 23, 59, 0)), '23:59:00')
})
