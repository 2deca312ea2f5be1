// Reads the page tries again by itself until one works: the status at
// start and the settings while they could not be read. The waits between
// tries double from 2 s up to 30 s, so a router that is down for a while
// is asked about twice a minute.

export const FIRST_WAIT_MS = 2000
export const LONGEST_WAIT_MS = 30000

/** The wait before try number FAILURES + 1 (after FAILURES failed ones). */
export function retryWait(failures) {
  if (!(failures >= 1)) return FIRST_WAIT_MS
  return Math.min(FIRST_WAIT_MS * 2 ** Math.min(failures - 1, 16), LONGEST_WAIT_MS)
}

/**
 * A function that starts trying READ (an async function resolving to
 * whether it worked) again and again, WAIT(ms) before each try, until a
 * try works or STOPPED() says to give up. Calling it while the tries run
 * joins them: one run at a time. Each run resolves to whether a try worked.
 */
export function retrier(read, { wait, stopped = () => false }) {
  let running = null
  return function again() {
    if (running) return running
    running = (async () => {
      try {
        for (let failures = 1; ; failures++) {
          await wait(retryWait(failures))
          if (stopped()) return false
          if (await read()) return true
          if (stopped()) return false
        }
      } finally {
        running = null
      }
    })()
    return running
  }
}
