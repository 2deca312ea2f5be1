// The core tab's actions: update check, download mirrors and their latency
// test, install with its progress poll, and the service restart. The state
// lives here, not in the view, so an install started below the login card
// keeps its progress once the dashboard's core tab takes over.

import { reactive } from 'vue'
import { api } from '../api.js'
import { alreadyLatest, mergeProgress, mirrorRows, PLACEHOLDER_MIRRORS, rankMirrors } from '../lib/core.js'
import { jsonText, replyDetail } from '../lib/reply.js'
import { loadStatus } from './session.js'
import { state } from './state.js'
import { t, toast } from './ui.js'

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
      toast(t('core.pingMirrorsFail'))
      return
    }
    if (Array.isArray(reply.json)) coreView.mirrors = rankMirrors(coreView.mirrors, reply.json)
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
      toast(replyDetail(reply, ['message']) || t('core.checkUpdateFail', { msg: `HTTP ${reply.status}` }))
      return
    }
    const remote = typeof info.remote_version === 'string' ? info.remote_version : ''
    coreView.update = { checked: true, remote, available: info.update_available === true }
    toast(t(coreView.update.available ? 'core.foundUpdateToast' : 'core.isLatestToast', { v: remote }))
  } catch (err) {
    toast(t('core.checkUpdateNetErr', { msg: err.message }))
  } finally {
    coreView.checking = false
  }
}

const POLL_GAP_MS = 400
const RESET_AFTER_MS = 2500
let installRun = 0

// Polls the progress while install RUN is open: one request at a time,
// 400 ms after the previous one ended; a reply that comes back after the
// install reply is dropped.
async function pollProgress(run) {
  while (run === installRun && coreView.installing) {
    await new Promise((resolve) => setTimeout(resolve, POLL_GAP_MS))
    if (run !== installRun || !coreView.installing) return
    try {
      const reply = await api.coreProgress()
      if (run === installRun && coreView.installing && reply.ok) {
        coreView.progress = mergeProgress(coreView.progress, reply.json)
      }
    } catch {
      // the next poll tries again
    }
  }
}

/**
 * Installs the core (FORCE: download even when the newest is installed)
 * through the chosen mirror, with the daemon's progress meanwhile.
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
  try {
    const reply = await api.installCore(coreView.mirror, force)
    const body = reply.json && typeof reply.json === 'object' ? reply.json : {}
    if (reply.ok && body.success === true) {
      const message = jsonText(body, ['message']) || t('core.installSuccess')
      coreView.progress = { percent: 100, message }
      toast(message)
      coreView.installing = false
      await loadStatus(false)
      if (coreView.update.remote !== '') coreView.update = { ...coreView.update, available: false }
    } else {
      const message = replyDetail(reply) || t('core.installFail')
      coreView.progress = { percent: 0, message }
      toast(message)
    }
  } catch (err) {
    coreView.progress = { percent: 0, message: err.message || t('core.installNetErr') }
    toast(`${t('core.installNetErr')}: ${err.message}`)
  } finally {
    if (run === installRun) coreView.installing = false
    setTimeout(() => {
      if (run === installRun && !coreView.installing) coreView.progress = { percent: 0, message: '' }
    }, RESET_AFTER_MS)
  }
}

export async function restartService() {
  if (coreView.restarting || !state.core.installed) return
  coreView.restarting = true
  toast(t('core.restartToast'))
  try {
    const reply = await api.restartService()
    if (reply.ok) {
      toast(t('core.restartOk'))
      loadStatus(false)
    } else {
      toast(replyDetail(reply) || t('core.restartFail'))
    }
  } catch {
    toast(t('core.restartNet'))
  } finally {
    coreView.restarting = false
  }
}
