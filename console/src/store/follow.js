// A core start that outlives the page: the owner turned the proxy on and
// reloaded (or opened the page) while the daemon was still starting the
// core. The daemon's record says "on" from the start's first step; when the
// core never gets ready the daemon takes it down and records "off" about
// half a minute later. The status route's "running" only says whether the
// core's process exists, which it does all along, so the page cannot tell
// a start in progress from a core that runs: while the record says on it
// reads the settings again (a copy of memory on the daemon's side) for a
// bounded time, and shows how the start ended.

import { pause } from '../lib/pause.js'
import { loadStatus } from './session.js'
import { knownProxyOn, loadSettings, saving } from './settings.js'
import { state } from './state.js'
import { t, toastError } from './ui.js'

// The daemon's longest start: the old core stopped (7 s), the new one
// seen (6 s) and ready (30 s), then taken down again.
const FOLLOW_MS = 60000
const GAP_MS = 3000
let followRun = 0

/**
 * Starts following when the daemon's record says the proxy is on. Ends
 * when the record says off (the page then shows it and says so), after a
 * minute, when the page's own switch or a save takes over, or when the
 * daemon refuses the token.
 */
export async function followProxyStart() {
  if (!state.settingsRead || !knownProxyOn()) return
  const run = ++followRun
  const until = Date.now() + FOLLOW_MS
  while (run === followRun && Date.now() < until) {
    await pause(GAP_MS)
    if (run !== followRun || state.tokenRefused) return
    // the page's own save reports its outcome itself
    if (saving() || state.proxyBusy) return
    if (!(await loadSettings())) continue
    if (run !== followRun || saving()) return
    if (!knownProxyOn()) {
      await loadStatus(false)
      toastError(t('proxy.startGaveUp'))
      return
    }
  }
}
