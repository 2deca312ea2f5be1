// Page start: what runs once the application is mounted, in order, and
// what runs again when the embedding window sends a token later.

import { watch } from 'vue'
import { onTokenEvents } from '../api.js'
import { followInstall } from './core.js'
import { followProxyStart } from './follow.js'
import { loadGroups } from './groups.js'
import { checkCoreMissing, loadNotice, loadStatus, startMetrics, stopMetrics } from './session.js'
import { loadSettings } from './settings.js'
import { state } from './state.js'
import { setUpTheme } from './ui.js'

/**
 * Reads what the page shows of the router: settings, status, and the work
 * that may have begun before the page was opened (a core install, a core
 * start).
 */
async function readRouter() {
  await loadSettings()
  await loadStatus(false)
  state.booted = true
  if (state.loggedIn) {
    checkCoreMissing(false)
    loadNotice()
    startMetrics()
  }
  followInstall()
  followProxyStart()
}

// A token from the embedding window: what was refused without it (or with
// the old one) is read again.
function tokenArrived() {
  state.tokenRefused = false
  readRouter()
}

// The daemon refused the token: the polls stop and the page says so once.
function tokenRefused() {
  if (state.tokenRefused) return
  state.tokenRefused = true
  stopMetrics()
}

export async function startPage() {
  setUpTheme()
  onTokenEvents({ newToken: tokenArrived, refused: tokenRefused })
  watch(
    () => state.loggedIn,
    (on) => (on ? startMetrics() : stopMetrics()),
  )
  // the node list is fresh each time its tab is shown
  watch(
    () => state.activeTab,
    (tab) => {
      if (tab === 'nodes' && state.loggedIn) loadGroups()
    },
  )
  await readRouter()
}
