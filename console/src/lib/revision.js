// The router's record revision as the page sees it. Every API reply carries
// X-Zarn-Revision "<run>.<n>": <n> is the daemon's revision when it began
// the reply, so the reply's content is at least that new; <run> tells one
// daemon run from the next (a restarted daemon counts from 1 again). The
// settings routes also give the settings record's own revision as their
// ETag ("<run>.<n>", quoted).

/** {run, n} from a header text, or null when it is missing or malformed. */
export function parseRevision(text) {
  if (typeof text !== 'string') return null
  const m = /^"?([0-9a-f]{8})\.([0-9]{1,15})"?$/.exec(text.trim())
  if (!m) return null
  return { run: m[1], n: Number(m[2]) }
}

/**
 * Whether revision `a` is newer than `b`. A revision of another daemon run
 * counts as newer (the page reads everything again); null is older than
 * anything.
 */
export function isNewer(a, b) {
  if (!a) return false
  if (!b) return true
  if (a.run !== b.run) return true
  return a.n > b.n
}

/** Whether `a` is older than `b` within one daemon run (a stale reply). */
export function isOlder(a, b) {
  if (!a || !b) return false
  return a.run === b.run && a.n < b.n
}

/** The quoted ETag form of a revision, for If-Match. */
export function etagOf(rev) {
  return rev ? `"${rev.run}.${rev.n}"` : ''
}

const listeners = new Set()
let newest = null

/** The newest revision any reply has carried, or null before the first. */
export function newestRevision() {
  return newest
}

/**
 * Calls `fn(rev, before)` whenever a reply carries a revision newer than any
 * seen before (`before` is null for the first one); returns the unsubscribe.
 */
export function onNewRevision(fn) {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

/** Takes the revision a reply carried (parsed); called by api.request. */
export function noteRevision(rev) {
  if (!rev || !isNewer(rev, newest)) return
  const before = newest
  newest = rev
  for (const fn of listeners) fn(rev, before)
}

/** For tests: forget what was seen. */
export function resetRevisions() {
  newest = null
  listeners.clear()
}
