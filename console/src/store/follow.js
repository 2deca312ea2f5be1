// A core start the page did not ask for: the owner turned the proxy on in
// another tab or on another device, or the router is bringing the core back
// (boot, watchdog, a restart). (The outcome of the page's own saves is the
// daemon's reply, or the one it kept: store/writes.js.) The daemon's status
// says whether a start is under way
// ("openclash"."starting") and whether the core runs; the settings say
// whether the proxy is on. The page follows a start to those facts
// (lib/follow.js): "started" only once the core runs; a status read that
// fails or is lost on the way is read again, and never ends the follow.
//
// While a start runs the page treats it as a switch of its own still
// waiting for its answer: the proxy switch says it is starting, and saves
// wait for the start's end and then go out on the record as the start left
// it, so a change never asks for the start of a core that just failed.

import { SAVE_LIMIT_MS } from '../api.js'
import { followStep } from '../lib/follow.js'
import { pause } from '../lib/pause.js'
import { retryWait } from '../lib/retry.js'
import { loadStatus } from './session.js'
import { inTurn, knownRecord, loadSettings } from './settings.js'
import { state } from './state.js'
import { failureEnded, showing, t, toast, toastError, words } from './ui.js'

const GAP_MS = 3000

// How long a save waits for a status read before it goes out anyway (the
// daemon puts a save behind any start it has under way): two reads at the
// page's read limit.
export const STATUS_WAIT_MS = 20000

/**
 * Reads the status until a read works, the daemon refuses the token, or
 * WITHIN ms passed; resolves to whether it was read.
 */
export async function readStatusWithin(within = STATUS_WAIT_MS) {
  const until = Date.now() + within
  for (;;) {
    if (await loadStatus(false)) return true
    if (state.tokenRefused || Date.now() + GAP_MS >= until) return false
    await pause(GAP_MS)
  }
}

let follows = 0

/** Whether a start is being followed now (it says itself how the start ended). */
export function followingStart() {
  return follows > 0
}

/**
 * Follows the start the daemon has under way to its outcome. Resolves to
 * 'none' (no start under way), 'started', 'failed', 'offElsewhere' or
 * 'unknown' (no outcome within as long as a save may take).
 */
export async function followStart() {
  follows++
  try {
    return await followToFacts()
  } finally {
    follows--
  }
}

async function followToFacts() {
  const until = Date.now() + SAVE_LIMIT_MS
  let seen = false
  let cameUp = false
  let busy = false
  try {
    for (;;) {
      const late = Date.now() >= until
      const read = await loadStatus(false)
      const status = read ? { starting: state.coreStarting, running: state.coreRunning } : null
      if (status?.starting) seen = true
      if (!seen) return 'none'
      if (!busy && !state.proxyBusy) {
        // the switch shows where the start is going
        busy = true
        state.proxyBusy = true
      }
      let proxyOn = null
      if (status && !status.starting) {
        if (status.running) cameUp = true
        if (await loadSettings()) proxyOn = knownRecord().proxy_enabled
      }
      const step = followStep({ status, proxyOn, cameUp, late })
      if (step !== 'wait') return step
      if (state.tokenRefused) return 'unknown'
      await pause(GAP_MS)
    }
  } finally {
    if (busy) state.proxyBusy = false
  }
}

/** Says how a start the page followed ended (OUTCOME of followStart). */
export function sayStartEnded(outcome) {
  if (outcome === 'started') {
    failureEnded('proxy_enabled')
    toast(t('proxy.startedToast'))
  } else if (outcome === 'failed') {
    toastError(words('proxy.startGaveUp'), ['proxy_enabled'])
  } else if (outcome === 'offElsewhere') {
    failureEnded('proxy_enabled')
    toast(t('proxy.offElsewhere'))
  } else if (outcome === 'unknown') {
    const unknown = words('proxy.startUnknown')
    toastError(unknown, ['proxy_enabled'])
    readAgainLater(unknown)
  }
}

let rereading = false

// After a follow that found no outcome: the status is read again (2, 4, 8
// … 30 s apart) while the page says the outcome is not known (UNKNOWN),
// and the first read that answers ends it: a start still under way is
// followed again, one that is over is told as the records say (the
// settings read with it). Closing the words, or a newer failure, ends the
// reading.
function readAgainLater(unknown) {
  if (rereading) return
  rereading = true
  ;(async () => {
    try {
      for (let tries = 1; showing(unknown) && !state.tokenRefused; tries++) {
        await pause(retryWait(tries))
        if (!showing(unknown) || !(await loadStatus(false))) continue
        if (state.coreStarting) {
          followProxyStart()
          return
        }
        const running = state.coreRunning
        const proxyOn = (await loadSettings()) ? knownRecord().proxy_enabled : null
        const step = followStep({ status: { starting: false, running }, proxyOn, cameUp: running, late: false })
        if (step !== 'wait' && showing(unknown)) {
          sayStartEnded(step)
          return
        }
      }
    } finally {
      rereading = false
    }
  })()
}

let following = null

/**
 * Follows a start under way when the last status read says there is one,
 * in the saves' turn (store/save.js), and shows its end.
 */
export function followProxyStart() {
  if (following) return following
  if (!state.coreStarting) return Promise.resolve()
  following = inTurn(async () => sayStartEnded(await followStart()))
    .catch(() => {})
    .finally(() => {
      following = null
    })
  return following
}
