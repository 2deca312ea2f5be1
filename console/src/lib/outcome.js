// A write's key and what the daemon kept of it. Every write the page sends
// carries a fresh Idempotency-Key; the daemon keeps each key's outcome for
// its run, and GET /api/outcome says, without running anything, whether it
// has the key's reply ("done", with the reply kept), is still running it
// ("running"), or never saw the key in this run ("unknown"). Its reply
// carries the daemon's current run tag (X-Zarn-Revision), so a key the
// daemon forgot by starting again is told from one it never got.

import { isObject, parseJson } from './reply.js'
import { parseRevision } from './revision.js'

const KEY_BYTES = 16

/** A fresh key: 16 random bytes as 22 base64url characters. */
export function newKey() {
  const bytes = crypto.getRandomValues(new Uint8Array(KEY_BYTES))
  return btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '')
}

// The waits before the outcome reads after a lost reply: 1, 2, 4, 8, 16,
// then 30 s apart.
const FIRST_ASK_MS = 1000
const LONGEST_ASK_MS = 30000

/** The wait before outcome read number ASKS + 1. */
export function askWait(asks) {
  return Math.min(FIRST_ASK_MS * 2 ** Math.min(asks, 16), LONGEST_ASK_MS)
}

/**
 * What the outcome route's REPLY (as api.request gives it) says: {state:
 * 'unknown'} or {state: 'running'}, or {state: 'done', reply} with the kept
 * reply in the form api.request gives (a body the daemon did not keep,
 * being too long, reads as none: its status says it all); null when the
 * reply says none of these (a refusal, a busy router).
 */
export function readOutcome(reply) {
  if (!reply || !reply.ok || !isObject(reply.json)) return null
  const o = reply.json
  if (o.state === 'unknown' || o.state === 'running') return { state: o.state }
  if (o.state !== 'done' || !Number.isInteger(o.status) || typeof o.body !== 'string') return null
  const kept = o.body_kept !== false
  const headers = isObject(o.headers) ? o.headers : {}
  const text = kept ? o.body : ''
  return {
    state: 'done',
    reply: {
      ok: o.status >= 200 && o.status <= 299,
      status: o.status,
      contentType: kept && typeof o.content_type === 'string' ? o.content_type : '',
      text,
      json: parseJson(text),
      revision: parseRevision(headers['X-Zarn-Revision']),
      etag: parseRevision(headers.ETag),
    },
  }
}

/**
 * What the page does after an outcome read that said OUTCOME (readOutcome's)
 * with the run tag RUN, for a write sent while SENT_RUN was in force (null
 * when either is not known): 'done' (the kept reply settles it), 'wait' (still
 * running: ask again), 'send' (never seen in this run: it was not done, and
 * goes again with its key) or 'restarted' (the daemon started again since:
 * the key went with the old run).
 */
export function nextStep(outcome, run, sentRun) {
  if (outcome.state === 'done') return 'done'
  if (outcome.state === 'running') return 'wait'
  return sentRun != null && run != null && run !== sentRun ? 'restarted' : 'send'
}

/** Whether REPLY says the write sent again is still running under its key. */
export function stillRunning(reply) {
  return reply.status === 409 && isObject(reply.json) && reply.json.error === 'request_in_progress'
}
