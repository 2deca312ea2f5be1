// The signed-in session: status, notices, the metrics poll and the prompt
// shown while no core is installed. (Signing in and out: store/account.js.)

import { api } from '../api.js'
import { accountChange } from '../lib/account.js'
import { Freshness } from '../lib/fresh.js'
import { isObject } from '../lib/reply.js'
import { accountFrom, emptyAccount } from '../lib/settings.js'
import { session } from '../lib/storage.js'
import { note, notes, router } from './notes.js'
import { state } from './state.js'

const PROMPTED_KEY = 'core_missing_prompted'

/**
 * Shows or hides the core-missing modal: hidden when signed out or with a
 * core installed; shown when forced, else once per browser session.
 */
export function checkCoreMissing(force) {
  if (!state.loggedIn || state.core.installed) {
    state.coreMissingShown = false
    return
  }
  if (force) {
    state.coreMissingShown = true
    return
  }
  if (session.get(PROMPTED_KEY) === null) {
    state.coreMissingShown = true
    session.set(PROMPTED_KEY, '1')
  }
}

/** Opens the modal whatever the core record says (the daemon knows better). */
export function showCoreMissing() {
  state.coreMissingShown = true
}

export function showCoreTab() {
  state.coreMissingShown = false
  state.activeTab = 'core'
}

const statusShown = new Freshness()
// the page's own sign-in or sign-out is on its way: the account it changes is not a change elsewhere
let accountWork = 0

/** Runs JOB (an async function), the page's own sign-in or sign-out; resolves to its result. */
export async function ownAccountWork(job) {
  accountWork++
  try {
    return await job()
  } finally {
    accountWork--
  }
}

/** Names a change of the account made on another page or device. */
function nameAccountChange(before) {
  const change = accountChange(before, { loggedIn: state.loggedIn, email: state.account.email })
  if (change === null || accountWork > 0) return change
  if (change === 'signed-out') notes.account = note('away.signedOut')
  else notes.account = note(change === 'other-account' ? 'away.otherAccount' : 'away.signedIn', { email: state.account.email })
  return change
}

/**
 * Reads the status: names, architecture, the core record and whether the
 * owner is signed in. Resolves to whether the read worked; a failed one
 * keeps what the page has, and a reply older than the one shown is dropped.
 */
export async function loadStatus(prompt) {
  try {
    const reply = await api.status()
    const s = reply.json
    if (!reply.ok || !isObject(s)) return false
    if (!statusShown.take(reply.revision)) return true
    if (typeof s.app_name === 'string' && s.app_name !== '') state.appName = s.app_name
    for (const k of ['arch', 'arch_display', 'arch_pattern']) {
      if (typeof s[k] === 'string' && s[k] !== '') state.system[k] = s[k]
    }
    if (isObject(s.core)) Object.assign(state.core, s.core)
    state.coreStarting = isObject(s.openclash) && s.openclash.starting === true
    state.coreRunning = isObject(s.openclash) && s.openclash.running === true
    router.coreRunning = state.coreRunning
    const auth = s.auth
    if (isObject(auth) && typeof auth.logged_in === 'boolean') {
      const before = state.booted ? { loggedIn: state.loggedIn, email: state.account.email } : null
      state.loggedIn = auth.logged_in
      state.account = auth.logged_in ? accountFrom(auth) : emptyAccount()
      nameAccountChange(before)
    }
    if (prompt || state.loggedIn) checkCoreMissing(false)
    return true
  } catch {
    return false
  }
}

/**
 * Reads the account again before work done in its name: resolves to false
 * (and names the change) when the router's account is no longer the one
 * the page shows.
 */
export async function sameAccount() {
  const before = { loggedIn: state.loggedIn, email: state.account.email }
  if (!(await loadStatus(false))) return true
  return accountChange(before, { loggedIn: state.loggedIn, email: state.account.email }) === null
}

// The metrics poll: one request at a time, 2.5 s after the previous one
// ended, while signed in. A new generation makes older loads and timers void.
const METRICS_GAP_MS = 2500
let metricsGen = 0
let metricsRunning = false
let metricsTimer = 0

async function metricsTick(gen) {
  try {
    const reply = await api.metrics()
    const m = reply.json
    if (gen === metricsGen && reply.ok && isObject(m)) {
      if (typeof m.cpu_percent === 'number') state.metrics.cpu_percent = m.cpu_percent
      if (typeof m.mem_used_mb === 'number') state.metrics.mem_used_mb = m.mem_used_mb
      for (const k of ['net_up_speed_fmt', 'net_down_speed_fmt']) {
        if (typeof m[k] === 'string' && m[k] !== '') state.metrics[k] = m[k]
      }
    }
  } catch {
    // the next tick tries again
  }
  if (gen === metricsGen && !state.tokenRefused) metricsTimer = setTimeout(() => metricsTick(gen), METRICS_GAP_MS)
}

/** Starts the poll unless it already runs (or the daemon refused the token). */
export function startMetrics() {
  if (metricsRunning || state.tokenRefused) return
  metricsRunning = true
  metricsTick(++metricsGen)
}

export function stopMetrics() {
  metricsRunning = false
  metricsGen++
  clearTimeout(metricsTimer)
}

const noticeKey = (n) => `has_seen_popup_${n.id === undefined || n.id === null || n.id === '' ? 'notice' : n.id}`

export async function loadNotice() {
  try {
    const reply = await api.notice()
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`)
    const n = isObject(reply.json) ? reply.json.selected : undefined
    if (!isObject(n)) return
    state.notice = n
    const content = typeof n.content === 'string' ? n.content : ''
    if (content !== '') state.account.notice = content
    if (n.popup === true && content !== '' && session.get(noticeKey(n)) === null) {
      state.noticeShown = true
    }
  } catch (err) {
    console.warn('获取公告接口失败', err)
  }
}

export function openNotice() {
  state.noticeShown = true
}

/** Closes the notice modal; a pop-up notice is then not shown again this session. */
export function closeNotice() {
  state.noticeShown = false
  const n = state.notice
  if (n && n.popup === true) session.set(noticeKey(n), 'true')
}
