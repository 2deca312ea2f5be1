// The core tab's actions: update check, download mirrors and their latency
// test, install with its progress poll, and the service restart. The state
// lives here, not in the view, so an install started below the login card
// keeps its progress once the dashboard's core tab takes over. The outcome
// of the page's own install is its reply, or the one the router kept
// (store/writes.js); the progress it reads meanwhile is for the bar alone.
// An install begun elsewhere (before a reload, on another page or device)
// is shown from the router's progress to its end.

import { reactive } from 'vue'
import { api, INSTALL_LIMIT_MS, writes } from '../api.js'
import { alreadyLatest, installBusy, installPhase, mergeProgress, mirrorRows, PLACEHOLDER_MIRRORS, rankMirrors } from '../lib/core.js'
import { pause } from '../lib/pause.js'
import { jsonText, replyDetail } from '../lib/reply.js'
import { loadStatus } from './session.js'
import { state } from './state.js'
import { failureEnded, failureText, say, t, toast, toastError, words } from './ui.js'
import { endedWords, send, WriteEnded } from './writes.js'

export const coreView = reactive({
  checking: false,
  installing: false,
  pingingMirrors: false,
  restarting: false,
  /** "auto" or the chosen mirror's address */
  mirror: 'auto',
  mirrorsOpen: false,
  update: { checked: false, remote: '', available: false },
  progress: { percent: 0, message: '' },
  mirrors: PLACEHOLDER_MIRRORS.map((m) => ({ ...m, delay: undefined })),
})

export async function loadMirrors() {
  try {
    const reply = await api.coreMirrors()
    const rows = reply.ok ? mirrorRows(reply.json) : null
    if (rows) coreView.mirrors = rows
  } catch {
    // the placeholder rows stay
  }
}

export function showMirrorList(open) {
  coreView.mirrorsOpen = open
}

export function chooseMirror(address) {
  coreView.mirror = address
  coreView.mirrorsOpen = false
}

export async function pingMirrors() {
  if (coreView.pingingMirrors) return
  coreView.pingingMirrors = true
  toast(t('core.pingingMirrorsToast'))
  try {
    const reply = await send(writes.pingMirrors())
    if (!reply.ok) {
      toastError(words('core.pingMirrorsFail'), ['mirror-ping'])
      return
    }
    if (Array.isArray(reply.json)) coreView.mirrors = rankMirrors(coreView.mirrors, reply.json)
    failureEnded('mirror-ping')
    toast(t('core.pingMirrorsDone'))
  } catch (err) {
    toastError(endedWords(err, words('work.mirrorPing')), ['mirror-ping'])
  } finally {
    coreView.pingingMirrors = false
  }
}

export async function checkUpdate() {
  if (coreView.checking) return
  coreView.checking = true
  toast(t('core.checkUpdateToast'))
  try {
    const reply = await api.checkUpdate(coreView.mirror)
    const info = reply.json
    if (!reply.ok || !info || typeof info !== 'object') {
      // a failure without its own message still says what happened: its HTTP status
      const why = replyDetail(reply, ['message']) || words('core.checkUpdateFail', { msg: `HTTP ${reply.status}` })
      toastError(why, ['core-check'])
      return
    }
    const remote = typeof info.remote_version === 'string' ? info.remote_version : ''
    coreView.update = { checked: true, remote, available: info.update_available === true }
    failureEnded('core-check')
    toast(t(coreView.update.available ? 'core.foundUpdateToast' : 'core.isLatestToast', { v: remote }))
  } catch (err) {
    toastError(words('core.checkUpdateNetErr', { msg: failureText(err) }), ['core-check'])
  } finally {
    coreView.checking = false
  }
}

const POLL_GAP_MS = 400
const RESET_AFTER_MS = 2500
let installRun = 0

/** The daemon's install progress, or null when it could not be read. */
async function readProgress() {
  try {
    const reply = await api.coreProgress()
    return reply.ok ? reply.json : null
  } catch {
    return null
  }
}

// Polls the progress while install RUN is open, for the bar: one request
// at a time, 400 ms after the previous one ended; a reply that comes back
// after the install's outcome is dropped.
async function pollProgress(run) {
  while (run === installRun && coreView.installing && !state.tokenRefused) {
    await pause(POLL_GAP_MS)
    if (run !== installRun || !coreView.installing) return
    // a read that failed leaves the progress as it is; the next poll tries again
    const progress = await readProgress()
    if (run === installRun && coreView.installing) coreView.progress = mergeProgress(coreView.progress, progress)
  }
}

function endInstall(run) {
  if (run === installRun) coreView.installing = false
  setTimeout(() => {
    if (run === installRun && !coreView.installing) coreView.progress = { percent: 0, message: '' }
  }, RESET_AFTER_MS)
}

async function installed(message) {
  coreView.progress = { percent: 100, message }
  failureEnded('core-install')
  toast(message)
  coreView.installing = false
  await loadStatus(false)
  if (coreView.update.remote !== '') coreView.update = { ...coreView.update, available: false }
}

/** An install that did not install: MESSAGE, words or the router's own text. */
function failed(message) {
  coreView.progress = { percent: 0, message: say(message) }
  toastError(message, ['core-install'])
}

/**
 * Installs the core (FORCE: download even when the newest is installed)
 * through the chosen mirror, with the daemon's progress meanwhile. An
 * install the daemon turned away because another one runs shows that one
 * to its end. One that ended without an outcome (store/writes.js: the
 * router's helper started again, or no answer within an install's longest
 * run) is said so, and the page shows the core and progress the router
 * has now; it is never sent again.
 */
export async function installCore(force) {
  if (coreView.installing) return
  if (alreadyLatest(force, coreView.update, state.core.installed)) {
    toast(t('core.alreadyLatestNotice'))
    return
  }
  const run = ++installRun
  coreView.installing = true
  coreView.progress = { percent: 5, message: t('core.startInstall') }
  pollProgress(run)
  let busy = ''
  let ended = false
  try {
    const reply = await send(writes.installCore(coreView.mirror, force))
    const body = reply.json && typeof reply.json === 'object' ? reply.json : {}
    const detail = replyDetail(reply)
    if (reply.ok && body.success !== false) {
      await installed(jsonText(body, ['message']) || t('core.installSuccess'))
    } else if (installBusy(detail)) {
      // the refusal shows until the run under way does
      coreView.progress = { percent: 0, message: detail }
      busy = detail
    } else {
      failed(detail || words('core.installFail'))
    }
  } catch (err) {
    if (!(err instanceof WriteEnded)) throw err
    failed(endedWords(err, words('work.install')))
    ended = true
  } finally {
    endInstall(run)
  }
  if (busy !== '') {
    await followToEnd(busy)
  } else if (ended) {
    // what the router has now: the core, and an install under way there
    await loadStatus(false)
    await followInstall()
  }
}

/**
 * Shows an install the page did not start (begun before a reload, on
 * another page or device, or the one that turned the page's own away) from
 * the router's progress to its end, whose outcome is taken as the page's
 * own install's. BUSY: what the page says when that run cannot be seen to
 * its end (the router's refusal of the page's own, or '').
 */
async function followToEnd(busy = '') {
  const run = ++installRun
  coreView.installing = true
  const until = Date.now() + INSTALL_LIMIT_MS
  let ended = false
  let last = null
  let why = 'unreachable'
  while (run === installRun && !state.tokenRefused && Date.now() < until) {
    await pause(POLL_GAP_MS)
    if (run !== installRun) return
    const progress = await readProgress()
    if (run !== installRun) return
    const phase = installPhase(progress)
    if (phase === 'active') {
      why = 'running'
      ended = false
      coreView.progress = mergeProgress(coreView.progress, progress)
    } else if (phase === 'idle') {
      last = { phase }
      break
    } else if (phase === 'installed' || phase === 'error') {
      // a run's failed attempt writes "error" just before the next mirror is tried
      if (ended) {
        last = { phase, progress }
        break
      }
      ended = true
    }
  }
  if (run !== installRun) return
  if (last?.phase === 'installed') {
    await installed(jsonText(last.progress, ['message']) || t('core.installSuccess'))
  } else if (last?.phase === 'error') {
    failed(jsonText(last.progress, ['message']) || words('core.installFail'))
  } else {
    // no run on the router any more and none ended: the router's helper started again
    const how = last?.phase === 'idle' ? 'restarted' : why
    failed(busy || endedWords(new WriteEnded(how), words('work.install')))
  }
  endInstall(run)
}

/**
 * Shows an install the page did not start (one begun before a reload, or
 * from another page) while the daemon's progress shows it running: its
 * progress shows, and its end is taken as the page's own install's.
 */
export async function followInstall() {
  if (coreView.installing || state.tokenRefused) return
  const first = await readProgress()
  if (installPhase(first) !== 'active' || coreView.installing) return
  coreView.progress = mergeProgress({ percent: 0, message: t('core.installing') }, first)
  await followToEnd()
}

export async function restartService() {
  if (coreView.restarting || !state.core.installed) return
  coreView.restarting = true
  toast(t('core.restartToast'))
  try {
    const reply = await send(writes.restartService())
    if (reply.ok) {
      failureEnded('service-restart')
      toast(t('core.restartOk'))
      loadStatus(false)
    } else {
      toastError(replyDetail(reply) || words('core.restartFail'), ['service-restart'])
    }
  } catch (err) {
    toastError(endedWords(err, words('work.restart')), ['service-restart'])
    loadStatus(false)
  } finally {
    coreView.restarting = false
  }
}
