// The core tab's actions: update check, download mirrors and their latency
// test, install with its progress poll, and the service restart. The state
// lives here, not in the view, so an install started below the login card
// keeps its progress once the dashboard's core tab takes over.

import { reactive } from 'vue'
import { api } from '../api.js'
import {
  alreadyLatest,
  installBusy,
  installPhase,
  mergeProgress,
  mirrorRows,
  PLACEHOLDER_MIRRORS,
  progressMoved,
  rankMirrors,
  runEnd,
} from '../lib/core.js'
import { pause } from '../lib/pause.js'
import { jsonText, replyDetail } from '../lib/reply.js'
import { loadStatus } from './session.js'
import { state } from './state.js'
import { failureEnded, failureText, t, toast, toastError } from './ui.js'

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
    const reply = await api.pingMirrors()
    if (!reply.ok) {
      toastError(t('core.pingMirrorsFail'), ['mirror-ping'])
      return
    }
    if (Array.isArray(reply.json)) coreView.mirrors = rankMirrors(coreView.mirrors, reply.json)
    failureEnded('mirror-ping')
    toast(t('core.pingMirrorsDone'))
  } catch {
    toast(t('core.pingMirrorsNetErr'))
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
      const why = replyDetail(reply, ['message']) || t('core.checkUpdateFail', { msg: `HTTP ${reply.status}` })
      toastError(why, ['core-check'])
      return
    }
    const remote = typeof info.remote_version === 'string' ? info.remote_version : ''
    coreView.update = { checked: true, remote, available: info.update_available === true }
    failureEnded('core-check')
    toast(t(coreView.update.available ? 'core.foundUpdateToast' : 'core.isLatestToast', { v: remote }))
  } catch (err) {
    toastError(t('core.checkUpdateNetErr', { msg: failureText(err) }), ['core-check'])
  } finally {
    coreView.checking = false
  }
}

const POLL_GAP_MS = 400
const RESET_AFTER_MS = 2500
let installRun = 0
// The progress record the page read last: where the router's progress
// stood when the owner asks for an install.
let lastRead = null

/** The daemon's install progress {json}, or null when it could not be read. */
async function readProgressReply() {
  try {
    const reply = await api.coreProgress()
    if (!reply.ok) return null
    lastRead = reply.json
    return { json: reply.json }
  } catch {
    return null
  }
}

/** The daemon's install progress, or null when it could not be read. */
async function readProgress() {
  const reply = await readProgressReply()
  return reply && reply.json
}

// Whether install RUN's own poll saw its run under way on the router.
let sawActive = false

// Polls the progress while install RUN is open: one request at a time,
// 400 ms after the previous one ended; a reply that comes back after the
// install reply is dropped.
async function pollProgress(run) {
  while (run === installRun && coreView.installing && !state.tokenRefused) {
    await pause(POLL_GAP_MS)
    if (run !== installRun || !coreView.installing) return
    // a read that failed leaves the progress as it is; the next poll tries again
    const progress = await readProgress()
    if (run === installRun && coreView.installing) {
      if (installPhase(progress) === 'active') sawActive = true
      coreView.progress = mergeProgress(coreView.progress, progress)
    }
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

function failed(message) {
  coreView.progress = { percent: 0, message }
  toastError(message, ['core-install'])
}

/**
 * Installs the core (FORCE: download even when the newest is installed)
 * through the chosen mirror, with the daemon's progress meanwhile. An
 * install whose reply was lost, or that the daemon turned away because
 * another one runs, is followed on the router's progress to its end
 * before the page says anything failed.
 */
export async function installCore(force) {
  if (coreView.installing) return
  if (alreadyLatest(force, coreView.update, state.core.installed)) {
    toast(t('core.alreadyLatestNotice'))
    return
  }
  const run = ++installRun
  const before = lastRead
  sawActive = false
  coreView.installing = true
  coreView.progress = { percent: 5, message: t('core.startInstall') }
  pollProgress(run)
  let follow = null
  try {
    const reply = await api.installCore(coreView.mirror, force)
    const body = reply.json && typeof reply.json === 'object' ? reply.json : {}
    const detail = replyDetail(reply)
    if (reply.ok && body.success === true) {
      await installed(jsonText(body, ['message']) || t('core.installSuccess'))
    } else if (installBusy(detail)) {
      // the refusal shows until the run under way does
      coreView.progress = { percent: 0, message: detail }
      // (the refusal itself says a run holds the install lock)
      follow = { failure: detail, before: null, saw: true }
    } else {
      failed(detail || t('core.installFail'))
    }
  } catch (err) {
    follow = { failure: `${t('core.installNetErr')}: ${failureText(err)}`, before, saw: sawActive, lost: true }
  } finally {
    endInstall(run)
  }
  if (follow) await followToEnd(follow)
}

const FIRST_SIGN_MS = 60000

/**
 * Follows the install under way on the router to its end, for an install
 * the page asked for without an answer (or that was turned away while
 * another ran): the run shows once its progress says it is under way
 * (SAW: the page saw it so already), or once the record moved past BEFORE,
 * the end it showed when the page asked. FAILURE shows when the progress,
 * read within a minute, never left where it stood; when it could not be
 * read at all, the page says it does not know whether the install (LOST:
 * its reply lost) ran.
 */
async function followToEnd({ failure, before, saw, lost = false }) {
  const run = ++installRun
  coreView.installing = true
  const started = Date.now()
  let seen = saw
  let ended = false
  let outcome = 'unknown'
  let last = null
  let read = false
  while (run === installRun && !state.tokenRefused) {
    await pause(POLL_GAP_MS)
    if (run !== installRun) return
    const reply = await readProgressReply()
    if (run !== installRun) return
    if (reply) read = true
    const phase = installPhase(reply && reply.json)
    if (phase === 'active') {
      seen = true
      ended = false
      coreView.progress = mergeProgress(coreView.progress, reply.json)
    } else {
      const end = runEnd(phase, { sawActive: seen, moved: progressMoved(before, reply && reply.json) })
      // a run's failed attempt writes "error" just before the next mirror is tried
      if (end !== 'unknown' && ended) {
        outcome = end
        last = reply.json
        break
      }
      ended = end !== 'unknown'
      if (!seen && !ended && Date.now() - started >= FIRST_SIGN_MS) break
    }
  }
  if (outcome === 'installed') {
    await installed(jsonText(last, ['message']) || t('core.installSuccess'))
  } else if (outcome === 'error') {
    failed(jsonText(last, ['message']) || t('core.installFail'))
  } else if (run === installRun) {
    const text = lost && !read ? t('core.installUnknown') : failure
    coreView.progress = { percent: 0, message: text }
    toastError(text, ['core-install'])
  }
  endInstall(run)
}

/**
 * Follows an install the page did not start (one begun before a reload,
 * or from another page) while the daemon's progress shows it running:
 * its progress shows, and its end is taken as the page's own install's.
 */
export async function followInstall() {
  if (coreView.installing || state.tokenRefused) return
  const first = await readProgress()
  if (installPhase(first) !== 'active' || coreView.installing) return
  coreView.progress = mergeProgress({ percent: 0, message: t('core.installing') }, first)
  await followToEnd({ failure: t('core.installFail'), before: null, saw: true })
}

export async function restartService() {
  if (coreView.restarting || !state.core.installed) return
  coreView.restarting = true
  toast(t('core.restartToast'))
  try {
    const reply = await api.restartService()
    if (reply.ok) {
      failureEnded('service-restart')
      toast(t('core.restartOk'))
      loadStatus(false)
    } else {
      toastError(replyDetail(reply) || t('core.restartFail'), ['service-restart'])
    }
  } catch {
    toastError(t('core.restartNet'), ['service-restart'])
  } finally {
    coreView.restarting = false
  }
}
