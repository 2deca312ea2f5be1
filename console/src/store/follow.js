// A core start the page did not see to its end: the owner turned the proxy
// on in another tab or on another device, the router is bringing the core
// back (boot, watchdog, a restart), or the reply to the page's own save was
// lost. The daemon's status says whether a start is under way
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
import { followStep, startFailedUnsaid } from '../lib/follow.js'
import { pause } from '../lib/pause.js'
import { retryWait } from '../lib/retry.js'
import { loadStatus } from './session.js'
import { inTurn, knownRecord, knownRevision, loadSettings } from './settings.js'
import { state } from './state.js'
import { failureEnded, t, toast, toastError } from './ui.js'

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

/**
 * Follows the start the daemon has under way to its outcome. EXPECTED: the
 * page knows a start may be under way (it asked for one and lost the
 * reply), so a failed first read does not mean there is none; when it is
 * {sent, on}, the record the page sent and the revision it was sent on, a
 * start that was over before the first read answered is found in the
 * record read then. Resolves to 'none' (no start
 * under way), 'started', 'failed', 'failedUnsaid' (the page's own start
 * failed, its reason lost with the reply), 'offElsewhere' or 'unknown' (no
 * outcome within as long as a save may take).
 */
let follows = 0

/** Whether a start is being followed now (it says itself how the start ended). */
export function followingStart() {
  return follows > 0
}

export async function followStart(expected = false) {
  follows++
  try {
    return await followToFacts(expected)
  } finally {
    follows--
  }
}

async function followToFacts(expected) {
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
      if (!seen && status && typeof expected === 'object') return await endedBeforeRead(expected)
      if (!seen && (status || !expected)) return 'none'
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

/**
 * The page's save of SENT, on the record of revision ON, asked for a start
 * its lost reply would have told of, and the status says none is under
 * way: the record says whether that start came and failed (the router
 * stored SENT with the proxy turned off) or none began.
 */
async function endedBeforeRead({ sent, on }) {
  if (!(await loadSettings())) return 'none'
  return startFailedUnsaid(sent, on, knownRecord(), knownRevision()) ? 'failedUnsaid' : 'none'
}

/** Says how a start the page followed ended (OUTCOME of followStart). */
export function sayStartEnded(outcome) {
  if (outcome === 'started') {
    failureEnded('proxy_enabled')
    toast(t('proxy.startedToast'))
  } else if (outcome === 'failed') {
    toastError(t('proxy.startGaveUp'), ['proxy_enabled'])
  } else if (outcome === 'failedUnsaid') {
    toastError(t('proxy.startFailedUnsaid'), ['proxy_enabled'])
  } else if (outcome === 'offElsewhere') {
    failureEnded('proxy_enabled')
    toast(t('proxy.offElsewhere'))
  } else if (outcome === 'unknown') {
    toastError(t('proxy.startUnknown'), ['proxy_enabled'])
    readAgainLater()
  }
}

let rereading = false

// After a follow that found no outcome: the status is read again (2, 4, 8
// … 30 s apart) while the page says the outcome is not known, and the
// first read that answers ends it: a start still under way is followed
// again, one that is over is told as the records say (the settings read
// with it). Closing the words, or a newer failure, ends the reading.
function readAgainLater() {
  if (rereading) return
  rereading = true
  const unknown = t('proxy.startUnknown')
  ;(async () => {
    try {
      for (let tries = 1; state.failure === unknown && !state.tokenRefused; tries++) {
        await pause(retryWait(tries))
        if (state.failure !== unknown || !(await loadStatus(false))) continue
        if (state.coreStarting) {
          followProxyStart()
          return
        }
        const running = state.coreRunning
        const proxyOn = (await loadSettings()) ? knownRecord().proxy_enabled : null
        const step = followStep({ status: { starting: false, running }, proxyOn, cameUp: running, late: false })
        if (step !== 'wait' && state.failure === unknown) {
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
