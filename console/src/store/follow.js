// A core start the page did not ask for: the owner turned the proxy on in
// another tab or on another device, or the router is bringing the core back
// (boot, watchdog), and the page was opened meanwhile. The daemon's record
// says "on" from the start's first step; when the core never gets ready the
// daemon takes it down and records "off" about half a minute later. The
// status route cannot tell a start from a running core (the core's process
// exists all along); a core that answers the daemon's questions (the node
// list it serves) has started.
//
// While such a start runs the page treats it as a switch of its own still
// waiting for its answer: the proxy switch says it is starting, and changes
// wait for the start's end and then go out on the record as the start left
// it, so a change never asks for the start of a core that just failed. The
// end is shown either way.

import { api } from '../api.js'
import { pause } from '../lib/pause.js'
import { isObject } from '../lib/reply.js'
import { loadStatus } from './session.js'
import { inTurn, knownProxyOn, loadSettings } from './settings.js'
import { state } from './state.js'
import { t, toast, toastError } from './ui.js'

// The daemon's longest start: the old core stopped (7 s), the new one
// seen (6 s) and ready (30 s), then taken down again.
const FOLLOW_MS = 60000
const GAP_MS = 3000
let followRun = 0

/** Whether a core answers through the daemon: its node list is not empty. */
async function coreAnswers() {
  try {
    const reply = await api.coreAnswers()
    return reply.ok && isObject(reply.json) && Object.keys(reply.json).length > 0
  } catch {
    return false
  }
}

async function follow(run) {
  const until = Date.now() + FOLLOW_MS
  const current = () => run === followRun && !state.tokenRefused
  let starting = false
  try {
    while (current() && knownProxyOn()) {
      if (await coreAnswers()) {
        if (starting && current()) toast(t('proxy.startedToast'))
        return
      }
      if (!current() || Date.now() >= until) return
      if (!starting) {
        starting = true
        state.proxyBusy = true
      }
      await pause(GAP_MS)
      if (!current()) return
      await loadSettings()
    }
    if (starting && current()) {
      // the daemon gave up on the core and recorded the proxy off
      await loadStatus(false)
      toastError(t('proxy.startGaveUp'), ['proxy_enabled'])
    }
  } finally {
    if (starting) state.proxyBusy = false
  }
}

/**
 * Follows a start under way when the daemon's record says the proxy is on,
 * in the saves' turn (store/settings.js). Ends when a core answers, when
 * the record says off (the page then shows it and says so), after a
 * minute, or when the daemon refuses the token.
 */
export function followProxyStart() {
  if (!state.settingsRead || !knownProxyOn()) return Promise.resolve()
  const run = ++followRun
  return inTurn(() => follow(run))
}
