import assert from 'node:assert/strict'
import test from 'node:test'
import {
  installPhase,
  alreadyLatest,
  GEO_FILES,
  geoRowsByName,
  geoSizeText,
  geoUpdateOutcome,
  mergeProgress,
  mirrorRows,
  rankMirrors,
} from '../src/lib/core.js'

test('install progress: only this run’s replies count, the bar only rises, stays below 100 and carries the one figure', () => {
  const start = { percent: 5, message: '正在连接下载源...' }
  const steps = [
    ['previous run finished', { status: 'installed', message: '已安装 Mihomo v1.19.0', percent: 100 }, 5, '正在连接下载源...'],
    ['previous run failed', { status: 'error', message: '下载失败', percent: 42 }, 5, '正在连接下载源...'],
    ['idle after start-up', { status: 'idle', message: 'No ongoing task', percent: 0 }, 5, '正在连接下载源...'],
    ['this run starts with an empty message', { status: 'fetching_release', message: '', percent: 0 }, 5, '正在连接下载源...'],
    ['first mirror', { status: 'fetching_release', message: '尝试加速源 1/9: ghfast.top', percent: 5 }, 5, '尝试加速源 1/9: ghfast.top'],
    ['release lookup', { status: 'fetching_release', message: '查询最新 Release...', percent: 10 }, 10, '查询最新 Release...'],
    // the bar shows the figure: the message's own is left out
    ['download', { status: 'downloading', message: '正在下载: 4.1MB / 8.6MB (48%)', percent: 48 }, 48, '正在下载: 4.1MB / 8.6MB'],
    // the mirror failed: the next one starts over below the bar, which stays
    ['next mirror', { status: 'fetching_release', message: '尝试加速源 2/9: gh-proxy.com', percent: 5 }, 48, '尝试加速源 2/9: gh-proxy.com'],
    ['its download: still one figure', { status: 'downloading', message: '正在下载: 2.1MB / 8.6MB (36%)', percent: 36 }, 48, '正在下载: 2.1MB / 8.6MB'],
    ['past the bar again', { status: 'downloading', message: '正在下载: 5.2MB / 8.6MB (60%)', percent: 60 }, 60, '正在下载: 5.2MB / 8.6MB'],
    ['a figure inside the text is the router’s words', { status: 'downloading', message: '镜像 (50%) 可用', percent: 60 }, 60, '镜像 (50%) 可用'],
    ['extracting at 100 still shows 99', { status: 'extracting', message: '正在解压', percent: 100 }, 99, '正在解压'],
    ['installed while the request is open', { status: 'installed', message: 'done', percent: 100 }, 99, '正在解压'],
    ['percent not a number', { status: 'downloading', message: 'x', percent: '100' }, 99, 'x'],
    ['no message', { status: 'downloading', percent: 40 }, 99, 'x'],
  ]
  let shown = start
  for (const [what, reply, percent, message] of steps) {
    shown = mergeProgress(shown, reply)
    assert.deepEqual(shown, { percent, message }, what)
  }
  for (const junk of [null, undefined, 'text', [], 5]) assert.equal(mergeProgress(start, junk), start)
})

test('what a progress reply says about the install', () => {
  const cases = [
    [{ status: 'fetching_release', message: '', percent: 0 }, 'active'],
    [{ status: 'downloading', percent: 40 }, 'active'],
    [{ status: 'extracting', percent: 80 }, 'active'],
    [{ status: 'installed', percent: 100 }, 'installed'],
    [{ status: 'error', message: 'x', percent: 20 }, 'error'],
    [{ status: 'idle', message: 'No ongoing task', percent: 0 }, 'idle'],
    [{ status: 'Downloading' }, 'unknown'],
    [{}, 'unknown'],
    [null, 'unknown'],
    ['downloading', 'unknown'],
  ]
  for (const [reply, want] of cases) assert.equal(installPhase(reply), want, JSON.stringify(reply))
})

test('an install without force is refused only when a check found nothing newer for an installed core', () => {
  const checked = (available) => ({ checked: true, remote: 'v1.19.40', available })
  const cases = [
    [false, checked(false), true, true],
    [true, checked(false), true, false],
    [false, checked(true), true, false],
    [false, checked(false), false, false],
    [false, { checked: false, remote: '', available: false }, true, false],
  ]
  for (const [force, update, installed, want] of cases) {
    assert.equal(alreadyLatest(force, update, installed), want, JSON.stringify([force, update, installed]))
  }
})

test('mirror latency test: fastest first, untested and unreachable keep their order at the end', () => {
  const rows = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id, name: id, url: `https://${id}/`, delay: undefined }))
  const ranked = rankMirrors(rows, [
    { id: 'a', delay: -1 },
    { id: 'b' },
    { id: 'c', delay: 120 },
    { id: 'd', delay: 40 },
    { id: 'zz', delay: 1 },
  ])
  assert.deepEqual(ranked.map((r) => [r.id, r.delay]), [
    ['d', 40],
    ['c', 120],
    ['a', -1],
    ['b', undefined],
    ['e', undefined],
  ])
  assert.equal(rows[0].delay, undefined, 'the rows given are not changed')
  const three = [0, 1, 2].map((i) => ({ id: `m${i}`, name: '', url: '', delay: undefined }))
  const order = rankMirrors(three, [{ id: 'm1', delay: -1 }, { id: 'm0', delay: 120 }, { id: 'm2' }])
  assert.deepEqual(order.map((r) => r.id), ['m0', 'm1', 'm2'])
})

test('mirror list replies', () => {
  assert.equal(mirrorRows([]), null)
  assert.equal(mirrorRows({}), null)
  assert.equal(mirrorRows([{ name: 'no id' }, 7]), null)
  assert.deepEqual(mirrorRows([{ id: 'direct', name: 'GitHub 直连', url: 'direct' }, { id: 'x', url: 'https://x/' }]), [
    { id: 'direct', name: 'GitHub 直连', url: 'direct', delay: undefined },
    { id: 'x', name: 'x', url: 'https://x/', delay: undefined },
  ])
})

test('geo files and sizes', () => {
  assert.deepEqual(
    GEO_FILES.map((f) => f.name),
    ['Country.mmdb', 'geosite.dat', 'geoip.dat', 'GeoLite2-ASN.mmdb', 'all_cn.txt', 'all_cn_ipv6.txt'],
  )
  const cases = [
    [0, ''],
    [undefined, ''],
    [-5, ''],
    [1024, '(1.0 KB)'],
    [68812, '(67.2 KB)'],
    [1048575, '(1024.0 KB)'],
    [1048576, '(1.0 MB)'],
    [11534336, '(11.0 MB)'],
  ]
  for (const [size, want] of cases) assert.equal(geoSizeText(size), want, String(size))
  assert.deepEqual(
    geoRowsByName([{ name: 'geoip.dat', exists: true, size: 9 }, { name: 'all_cn.txt', exists: 'yes' }, null, { size: 1 }]),
    { 'geoip.dat': { exists: true, size: 9 }, 'all_cn.txt': { exists: false, size: undefined } },
  )
})

test('what a geo update says it wrote and why it left files alone', () => {
  const refusedIp = 'geoip.dat 未更新：符号链接指向的 /tmp/geo/geoip.dat 不存在'
  const refusedSite = 'geosite.dat 未更新：符号链接指向的 /mnt/usb 不可写'
  const cases = [
    ['成功更新 2 个指定的 GEO 规则与 IP 库', { written: 2, reasons: '' }],
    ['成功更新 0 个指定的 GEO 规则与 IP 库', { written: 0, reasons: '' }],
    [`成功更新 1 个指定的 GEO 规则与 IP 库；${refusedIp}`, { written: 1, reasons: refusedIp }],
    [`成功更新 0 个指定的 GEO 规则与 IP 库；${refusedIp}；${refusedSite}`, { written: 0, reasons: `${refusedIp}；${refusedSite}` }],
    ['已更新', { written: -1, reasons: '' }],
    ['', { written: -1, reasons: '' }],
    [undefined, { written: -1, reasons: '' }],
  ]
  for (const [message, want] of cases) assert.deepEqual(geoUpdateOutcome(message), want, String(message))
})
