// The core tab's logic: install progress, download mirrors and the six
// geo-data files.

// An install in progress writes these words; the record keeps "installed"
// or "error" (and their percent) from the previous run until the next run
// writes, so a poll that reads them says nothing about this run.
const ACTIVE_INSTALL = new Set(['fetching_release', 'downloading', 'extracting'])
// Only the install reply says the core is in place.
const MAX_POLLED_PERCENT = 99

/**
 * The progress shown after one poll reply: the percent only rises and stays
 * below 100, the message follows the daemon; replies of a finished run are
 * ignored. The bar carries the one figure: a download's own "(36%)" at the
 * end of the message is left out, since after a mirror fallback it starts
 * again below the bar.
 */
export function mergeProgress(shown, reply) {
  if (!reply || typeof reply !== 'object' || !ACTIVE_INSTALL.has(reply.status)) return shown
  const next = { ...shown }
  if (typeof reply.percent === 'number' && Number.isFinite(reply.percent)) {
    next.percent = Math.max(shown.percent, Math.min(MAX_POLLED_PERCENT, reply.percent))
  }
  const message = typeof reply.message === 'string' ? reply.message.replace(/\s*\(\d{1,3}%\)\s*$/, '') : ''
  if (message !== '') next.message = message
  return next
}

/**
 * What a progress reply says about the install: "active" while a run is
 * on its way, "installed" or "error" for how the last run ended, "idle"
 * before any run, "unknown" for a reply that says none of these.
 */
export function installPhase(reply) {
  if (!reply || typeof reply !== 'object') return 'unknown'
  if (ACTIVE_INSTALL.has(reply.status)) return 'active'
  return ['installed', 'error', 'idle'].includes(reply.status) ? reply.status : 'unknown'
}

/** Whether an install without force would fetch what the router already has. */
export function alreadyLatest(force, update, installed) {
  return !force && update.checked && !update.available && installed
}

// Shown until the daemon's list arrives: three of its download proxies and the code host.
export const PLACEHOLDER_MIRRORS = [
  { id: 'ghfast', name: 'ghfast.top', url: 'https://ghfast.top/' },
  { id: 'gh-proxy', name: 'gh-proxy.com', url: 'https://gh-proxy.com/' },
  { id: 'ghproxy-net', name: 'ghproxy.net', url: 'https://ghproxy.net/' },
  { id: 'direct', name: 'GitHub 直连', url: 'direct' },
]

/** Mirror rows from the list route, or null when the reply holds none. */
export function mirrorRows(list) {
  if (!Array.isArray(list)) return null
  const rows = list
    .filter((r) => r && typeof r.id === 'string' && typeof r.url === 'string')
    .map((r) => ({ id: r.id, name: typeof r.name === 'string' ? r.name : r.id, url: r.url, delay: undefined }))
  return rows.length > 0 ? rows : null
}

const NO_DELAY_KEY = 99999

/**
 * The rows after a latency test: each takes its delay from the reply, then
 * fastest first; untested and unreachable rows keep their order at the end.
 */
export function rankMirrors(rows, results) {
  const delays = new Map()
  for (const r of results) {
    if (r && typeof r.id === 'string' && typeof r.delay === 'number') delays.set(r.id, r.delay)
  }
  const key = (row) => (typeof row.delay === 'number' && row.delay >= 0 ? row.delay : NO_DELAY_KEY)
  return rows
    .map((row) => (delays.has(row.id) ? { ...row, delay: delays.get(row.id) } : row))
    .map((row, i) => [key(row), i, row])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1])
    .map(([, , row]) => row)
}

export const GEO_FILES = [
  { name: 'Country.mmdb', tag: 'MMDB', desc: 'core.geoDescCountry' },
  { name: 'geosite.dat', tag: 'GEOSITE', desc: 'core.geoDescGeosite' },
  { name: 'geoip.dat', tag: 'GEOIP', desc: 'core.geoDescGeoip' },
  { name: 'GeoLite2-ASN.mmdb', tag: 'ASN', desc: 'core.geoDescAsn' },
  { name: 'all_cn.txt', tag: 'CHNR', desc: 'core.geoDescCn' },
  { name: 'all_cn_ipv6.txt', tag: 'CHNR6', desc: 'core.geoDescCn6' },
]

/** A geo file's size as "(12.5 KB)" or "(3.1 MB)"; "" for none. */
export function geoSizeText(size) {
  if (typeof size !== 'number' || !(size > 0)) return ''
  if (size < 1048576) return `(${(size / 1024).toFixed(1)} KB)`
  return `(${(size / 1048576).toFixed(1)} MB)`
}

/** The status rows of the geo route, by file name. */
export function geoRowsByName(list) {
  const rows = {}
  if (!Array.isArray(list)) return rows
  for (const r of list) {
    if (r && typeof r.name === 'string') rows[r.name] = { exists: r.exists === true, size: r.size }
  }
  return rows
}

/**
 * What a geo update's message says: WRITTEN, how many files it wrote
 * ("成功更新 N 个…"; -1 when it gives no count), and REASONS, the refusals
 * that follow the count after "；" ("" for none). The update answers 200
 * even when a file could not be written, so only the message tells.
 */
export function geoUpdateOutcome(message) {
  const text = typeof message === 'string' ? message : ''
  const m = /^成功更新 (\d+) 个/.exec(text)
  const cut = text.indexOf('；')
  return { written: m ? Number(m[1]) : -1, reasons: cut < 0 ? '' : text.slice(cut + 1) }
}

// The daemon's refusal of an install while another one holds its lock.
const INSTALL_BUSY = '已有核心安装任务正在进行'

/** Whether an install reply turned the install away because another one runs. */
export function installBusy(detail) {
  return typeof detail === 'string' && detail.includes(INSTALL_BUSY)
}
