// Page start: what runs once the application is mounted, in order.

import { watch } from 'vue'
import { loadGroups } from './groups.js'
import { checkCoreMissing, loadNotice, loadStatus, startMetrics, stopMetrics } from './session.js'
import { loadSettings } from './settings.js'
import { state } from './state.js'
import { setUpTheme } from './ui.js'

export async function startPage() {
  setUpTheme()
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
  await loadSettings()
  await loadStatus(false)
  state.booted = true
  if (state.loggedIn) {
    checkCoreMissing(false)
    loadNotice()
    startMetrics()
  }
}
