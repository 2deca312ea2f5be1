// Texts the console shows for numbers: bytes, percentages, dates, delays,
// core versions and mirror addresses.

const GIB = 1073741824
const MIB = 1048576

function num(v) {
  const n = typeof v === 'number' ? v : Number(v)
  return Number.isFinite(n) ? n : 0
}

/** "0 B", else GB with one decimal when at least 1 GB, else MB. */
export function bytesText(value) {
  const v = num(value)
  if (v === 0) return '0 B'
  if (v / GIB >= 1) return `${(v / GIB).toFixed(1)} GB`
  return `${(v / MIB).toFixed(1)} MB`
}

/** Share of the quota used, whole percent within 0–100; 0 without a quota. */
export function usedPercent(used, total) {
  const t = num(total)
  if (t === 0) return 0
  const pct = Math.round((num(used) / t) * 100)
  return Math.min(100, Math.max(0, Number.isFinite(pct) ? pct : 0))
}

/**
 * Expiry as the local date YYYY-MM-DD, or "" when there is none
 * (0, missing or not a valid time; the caller shows "long term").
 */
export function expireDate(expireAt) {
  if (expireAt === null || expireAt === undefined || expireAt === '') return ''
  const secs = Number(expireAt)
  if (!Number.isFinite(secs) || secs === 0) return ''
  const d = new Date(secs * 1000)
  if (Number.isNaN(d.getTime())) return ''
  const pad = (n) => String(n).padStart(2, '0')
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/** A node delay in ms as shown: scaled to 40 %, at least 1. */
export function delayText(ms) {
  return `${Math.max(1, Math.round((ms * 40) / 100))}ms`
}

/** Colour class of a node delay; it uses the measured value itself. */
export function delayClass(ms) {
  if (ms < 0) return 'ping-timeout'
  if (ms < 800) return 'ping-fast'
  if (ms < 1500) return 'ping-medium'
  return 'ping-slow'
}

/**
 * How a node's delay shows: null when untested, a spinner while a test runs
 * (-2), the time-out word for -1, else the scaled text in its colour class.
 */
export function nodeDelay(d, timeoutWord) {
  if (d === -2) return { cls: 'ping-testing', text: '' }
  if (d === -1) return { cls: 'ping-timeout', text: timeoutWord }
  if (typeof d === 'number' && d > 0) return { cls: delayClass(d), text: delayText(d) }
  return null
}

function hasDelay(d) {
  return typeof d === 'number' && !Number.isNaN(d)
}

/** Class of a download mirror's latency; none means not tested yet. */
export function mirrorDelayClass(d) {
  if (!hasDelay(d)) return 'unknown'
  if (d < 0) return 'timeout'
  if (d < 350) return 'fast'
  if (d < 800) return 'medium'
  return 'slow'
}

/** "..." untested, the time-out word below 0, else the number and "ms". */
export function mirrorDelayText(d, timeoutWord) {
  if (!hasDelay(d)) return '...'
  if (d < 0) return timeoutWord
  return `${d}ms`
}

/** The short version of the core's version line, or notInstalled for none. */
export function versionText(version, notInstalled) {
  if (!version) return notInstalled
  const text = String(version)
  const m = text.match(/v\d+\.\d+[0-9A-Za-z_.-]*/)
  if (m) return m[0]
  const rest = text.replace(/mihomo\s*meta\s*/i, '').trim().split(/\s/)[0]
  return rest || text
}

/** Host name of a mirror address, for its card. */
export function mirrorHost(address) {
  const text = String(address ?? '')
  try {
    const host = new URL(text.startsWith('http') ? text : `https://${text}`).hostname
    if (host) return host
  } catch {
    // falls through to the plain cut below
  }
  return text.replace(/^https?:\/\//, '').split('/')[0]
}

/** Local time as HH:MM:SS. */
export function clockText(date) {
  const pad = (n) => String(n).padStart(2, '0')
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
}
