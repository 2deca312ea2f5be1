// A failure the page shows until it is closed, and what it reports: the
// conditions (keys) whose end withdraws it. Keys name what failed:
// "settings-read" for the daemon's record that could not be read, a
// settings field for a save the daemon did not take, an action's own name
// (and what it was about) for the others.

import { sameJson } from './settings.js'

/**
 * A failure saying MESSAGE (what store/ui.js says in the page's language)
 * about the conditions ABOUT (none: it stays until it is closed).
 */
export function failureOf(message, about = []) {
  return { message, about: [...new Set(about)] }
}

/**
 * FAILURE once the conditions ENDED are over: null when none of what it
 * reports still holds; unchanged when it names nothing.
 */
export function afterEnded(failure, ended) {
  if (!failure || failure.about.length === 0) return failure
  const about = failure.about.filter((key) => !ended.includes(key))
  return about.length === 0 ? null : { ...failure, about }
}

/** The fields in which settings record A differs from B. */
export function changedFields(a, b) {
  return Object.keys(a).filter((key) => !sameJson(a[key], b[key]))
}

/**
 * What a save the daemon did not take reports: the fields of SENT that the
 * daemon's record READ does not hold (a failed start leaves the proxy off
 * though the save did not change it). When the record could not be read
 * (READ null), or holds all of SENT, the fields the save changed from BEFORE.
 */
export function refusedFields(sent, before, read) {
  const lacking = read === null ? [] : changedFields(sent, read)
  return lacking.length > 0 ? lacking : changedFields(sent, before)
}
