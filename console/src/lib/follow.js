// How a core start the page follows ends, step by step, from what the
// router says: the status ("starting", "running") and the settings read
// after it (whether the proxy is on). A start has ended only when the
// status no longer says it is under way and the records read after it say
// what the core does: the proxy on with the core running is a start; the
// proxy on with no core running is not an outcome yet (the router stores a
// failed start's outcome after its status says the start is over, and the
// watchdog may still try again); the proxy off is a failed start, or, when
// the core came up during the follow, the proxy turned off elsewhere.

/**
 * One step: STATUS {starting, running} or null when the read failed,
 * PROXY_ON the settings' switch (null when they could not be read),
 * CAME_UP whether the core was seen running since the start began, LATE
 * whether the follow's time limit has passed. Returns 'wait' (read again),
 * 'started', 'failed', 'offElsewhere' or 'unknown' (the limit passed
 * without an outcome).
 */
export function followStep({ status, proxyOn, cameUp, late }) {
  const pending = late ? 'unknown' : 'wait'
  if (!status || status.starting || proxyOn === null || proxyOn === undefined) return pending
  if (!proxyOn) return cameUp ? 'offElsewhere' : 'failed'
  return status.running ? 'started' : pending
}

/** Whether a record read with PROXY_ON names a change of the switch made elsewhere, from SHOWN. */
export function switchedElsewhere(shown, proxyOn) {
  return typeof shown === 'boolean' && typeof proxyOn === 'boolean' && shown !== proxyOn
}
