// A core start the page did not see to its end: the owner turned the proxy
// on in another tab or on another device, the router is bringing the core
// back (boot, watchdog), or the reply to the page's own save was lost. The
// daemon's status says whether a start is under way ("openclash".
// "starting"); it says so until the start's outcome is in the settings
// (a failed start leaves the proxy off).
//
// While a start runs the page treats it as a switch of its own still
// waiting for its answer: the proxy switch says it is starting, and saves
// wait for the start's end and then go out on the record as the start left
// it, so a change never asks for the start of a core that just failed.

import { SAVE_LIMIT_MS } from '../api.js'
import { pause } from '../lib/pause.js'
import { loadStatus } from './session.js'
import { inTurn, knownRecord, loadSettings } from './settings.js'
import { state } from './state.js'
import { failureEnded, t, toast, toastError } from './ui.js'

const GAP_MS = 3000

/**
 * Reads the status until it says no core start is under way, the status
 * cannot be read, the daemon refuses the token, or as long as a save may
 * take passed. The proxy switch says it is starting meanwhile. Resolves to
 * {seen: whether a start was under way, read: whether the last status read
 * worked}.
 */
export async function waitForStart() {
  const until = Date.now() + SAVE_LIMIT_MS
  let seen = false
  let busy = false
  try {
    for (;;) {
      if (!(await loadStatus(false))) return { seen, read: false }
      if (!state.coreStarting || state.tokenRefused || Date.now() >= until) return { seen, read: true }
      if (!seen) {
        seen = true
        // the switch shows where the start is going
        await loadSettings()
        busy = !state.proxyBusy
        if (busy) state.proxyBusy = true
      }
      await pause(GAP_MS)
    }
  } finally {
    if (busy) state.proxyBusy = false
  }
}

/** Says how a start the page followed ended, by the settings read after it. */
export function sayStartEnded() {
  if (knownRecord().proxy_enabled) {
    failureEnded('proxy_enabled')
    toast(t('proxy.startedToast'))
  } else {
    toastError(t('proxy.startGaveUp'), ['proxy_enabled'])
  }
}

let following = null

/**
 * Follows a start under way when the last status read says there is one,
 * in the saves' turn (store/save.js), and shows its end.
 */
export function followProxyStart() {
  if (following) return following
  if (!state.coreStarting) return Promise.resolve()
  following = inTurn(async () => {
    const { seen } = await waitForStart()
    if (seen && (await loadSettings())) sayStartEnded()
  }).finally(() => {
    following = null
  })
  return following
}
