// Every write of the page and its outcome. A write (a description from
// api.js `writes`) goes out with a fresh Idempotency-Key and the daemon's
// run tag in force when it left (lib/revision.js). The daemon keeps the
// outcome of each key for its run (lib/outcome.js), so a reply that is lost
// (the connection broke, or the page's own time limit passed) is asked for
// instead of inferred from other reads: at 1, 2, 4, 8, 16, then 30 s
// apart, for as long as the write's kind may take (its `limit`, which also
// bounds the wait for its reply):
// - done: the reply the daemon kept is the write's reply, taken by its
//   caller exactly as one that came;
// - running: asked again; a view that shows the work's progress (the
//   install bar, the proxy switch's start) keeps its own reads, which
//   never decide the outcome;
// - never seen in the same run: the write was not done, and goes again with
//   the same key (a second one still running under it is asked about);
// - never seen in another run: the daemon started again and forgot it. The
//   write ends as `restarted`, and the page says once (a note with the
//   time it learnt of it) that the router's helper started again; what to
//   send again is the caller's to say.
// Past its limit a write ends as not known, saying what the page could not
// learn: the router could not be reached or refused the page's token, it
// kept saying the write was still running, or it had not got the write and
// the one sent again was lost too.
//
// The stores depend on this module for their writes; it depends on none of
// them.

import { api, sendWrite } from '../api.js'
import { clockText } from '../lib/format.js'
import { askWait, newKey, nextStep, readOutcome, stillRunning } from '../lib/outcome.js'
import { pause } from '../lib/pause.js'
import { newestRevision } from '../lib/revision.js'
import { note, notes } from './notes.js'
import { words } from './ui.js'

/**
 * A write that ended without a reply to act on: HOW is 'restarted' (the
 * daemon started again and forgot it), or why its outcome is not known:
 * 'unreachable' (no outcome read answered), 'refused' (the router refused
 * the page's token), 'running' (the router kept saying it was still
 * running), 'unsent' (the router had not got it, and the write sent again
 * was lost too).
 */
export class WriteEnded extends Error {
  constructor(how) {
    super(`write ended: ${how}`)
    this.ended = how
  }
}

// The daemon run whose restart the page has told of.
let toldRun = null

function restarted(run) {
  if (toldRun === run) return
  toldRun = run
  notes.restart = note('away.helperRestarted', { time: clockText(new Date()) })
}

/**
 * Sends WRITE and settles it: resolves to its reply (the one that came, or
 * the one the daemon kept), rejects with WriteEnded.
 */
export async function send(write) {
  const key = newKey()
  const sentRun = newestRevision()?.run ?? null
  try {
    return await sendWrite(write, key)
  } catch (err) {
    if (!err.unreachable) throw err
  }
  return follow(write, key, sentRun)
}

async function follow(write, key, sentRun) {
  const until = Date.now() + write.limit
  let why = 'unreachable'
  for (let asks = 0; ; asks++) {
    await pause(askWait(asks))
    const read = await askOutcome(key)
    if (read === null || read.refused) {
      why = read === null ? 'unreachable' : 'refused'
    } else {
      const step = nextStep(read.outcome, read.run, sentRun)
      if (step === 'done') return read.outcome.reply
      if (step === 'restarted') {
        restarted(read.run)
        throw new WriteEnded('restarted')
      }
      why = 'running'
      if (step === 'send') {
        const reply = await sendAgain(write, key)
        if (reply === null) why = 'unsent'
        else if (!stillRunning(reply)) return reply
      }
    }
    if (Date.now() >= until) throw new WriteEnded(why)
  }
}

/**
 * What the daemon kept of KEY: {outcome, run}; {refused: true} when it
 * refused the page's token; null when no read answered it.
 */
async function askOutcome(key) {
  try {
    const reply = await api.outcome(key)
    if (reply.status === 401) return { refused: true }
    const outcome = readOutcome(reply)
    return outcome === null ? null : { outcome, run: reply.revision?.run ?? null }
  } catch {
    return null
  }
}

/** WRITE sent again with KEY: its reply, or null when it was lost too. */
async function sendAgain(write, key) {
  try {
    return await sendWrite(write, key)
  } catch (err) {
    if (!err.unreachable) throw err
    return null
  }
}

/**
 * What the page says of WORK (words naming it) that ended as ERR (a
 * WriteEnded): it ended with the router's restart, or its outcome is not
 * known and why. Any other error: its own message.
 */
export function endedWords(err, work) {
  if (!(err instanceof WriteEnded)) return String((err && err.message) || err)
  if (err.ended === 'restarted') return words('ended.restarted', { work })
  return words('ended.notKnown', { work, why: words(`ended.${err.ended}`) })
}
