// The daemon's settings record as the page knows it, and the owner's
// changes it does not hold yet.
//
// The daemon replaces its whole record with every save, and the record
// changes behind the page: another page or device saves, the router turns
// the proxy off after a failed start. So the page never sends its own copy
// back. It keeps the owner's changes apart, as field → value edits, and
// each save sends the record read from the daemon just before it, with
// those edits on top (store/save.js). The views show the daemon's record
// with the edits on top; a field with an edit is marked unsaved until the
// daemon holds it. Nothing is saved before the record was read once: until
// then the views say it could not be read and the page reads it again by
// itself. The rule tables are an editor of their own: their rows stay as
// the owner typed them until a save writes them or a read finds them unedited.

import { api } from '../api.js'
import { pause } from '../lib/pause.js'
import { isObject } from '../lib/reply.js'
import { retrier } from '../lib/retry.js'
import { KINDS, rowsChanged, rowsOf } from '../lib/rules.js'
import { changesTo, copyJson, defaultSettings, sameJson, withEdits } from '../lib/settings.js'
import { state } from './state.js'
import { failureEnded } from './ui.js'

// The record the daemon holds as far as the page knows: the last one read or saved.
let known = defaultSettings()

// The owner's changes: field → value. A switch flipped on the page waits in
// `held` until its own save takes it, so a save ahead of it never carries
// it. The changes of the save under way wait in `flying` for its answer;
// a change made meanwhile is an edit again.
const edits = new Map()
const held = new Map()
let flying = new Map()

const LISTS = { prepend: 'prepend_rules', append: 'append_rules' }
const rowsKey = (kind) => (kind === 'append' ? 'appendRows' : 'prependRows')

/** The daemon's record as it will be once the save under way is taken. */
const expected = () => withEdits(known, flying)

/** Shows the daemon's record with the owner's changes on top, and marks the changed fields. */
function show() {
  Object.assign(state.settings, withEdits(withEdits(expected(), edits), held))
  const changed = [...flying.keys(), ...edits.keys(), ...held.keys()]
  state.unsaved = Object.fromEntries(changed.map((key) => [key, true]))
  state.savedRules = { prepend: copyJson(known.prepend_rules) || [], append: copyJson(known.append_rules) || [] }
}

/** Drops the edits the daemon's record (with the save under way) already holds. */
function dropHeldByDaemon() {
  const base = expected()
  for (const [key, value] of edits) if (sameJson(base[key], value)) edits.delete(key)
}

/**
 * Takes the owner's changes from what the views show: every field that
 * differs from the daemon's record (switches waiting for their own save
 * aside). Runs when a save is asked for and before a read is shown.
 */
export function captureEdits() {
  const base = expected()
  for (const key of Object.keys(known)) {
    if (held.has(key)) continue
    if (sameJson(state.settings[key], base[key])) edits.delete(key)
    else edits.set(key, copyJson(state.settings[key]))
  }
  show()
}

/**
 * Takes the daemon's record READ: edits it already holds are done, the
 * others stay shown on top of it. (While the page has no record nothing
 * can have been changed on it.) Rule rows the owner has not edited follow
 * a list that changed.
 */
function takeSettings(read) {
  if (state.settingsRead) captureEdits()
  else edits.clear()
  const before = known
  known = copyJson(read)
  dropHeldByDaemon()
  show()
  for (const kind of KINDS) {
    const list = LISTS[kind]
    if (sameJson(before[list], known[list]) || rowsChanged(kind, state[rowsKey(kind)], before[list])) continue
    state[rowsKey(kind)] = rowsOf(kind, known[list])
    if (state.refusedRule?.kind === kind) state.refusedRule = null
  }
  state.settingsRead = true
  failureEnded('settings-read')
  if (state.settings.routing_mode === 'global') state.selectedGroup = 'GLOBAL'
}

let reads = 0

/**
 * Reads the daemon's settings. Resolves to whether the read worked; a
 * failed read keeps what the page has, and while the page has no record it
 * tries again by itself.
 */
export async function loadSettings() {
  reads++
  state.settingsReading = true
  let ok = false
  try {
    const reply = await api.settings()
    if (reply.ok && isObject(reply.json)) {
      takeSettings(reply.json)
      ok = true
    }
  } catch {
    // not reached, or no answer in time: as a failed read
  } finally {
    state.settingsReading = --reads > 0
  }
  state.settingsFailed = !ok
  if (!ok && !state.settingsRead) readAgain()
  return ok
}

// The reads again while the page has no record: after 2, 4, 8 … 30 s,
// until one works; not while the daemon refuses the token (a new token
// reads again).
const readAgain = retrier(() => loadSettings(), {
  wait: pause,
  stopped: () => state.settingsRead || state.tokenRefused,
})

/** The daemon's record as the page last read or saved it (a copy). */
export function knownRecord() {
  return copyJson(known)
}

/**
 * What the daemon may hold is no longer known: the owner's changes are put
 * back, and nothing is saved until the record was read again.
 */
export function markUnread() {
  edits.clear()
  flying = new Map()
  show()
  state.settingsRead = false
  readAgain()
}

/** Flips switch KEY to VALUE on the page; it waits for its own save (takeHeld). */
export function hold(key, value) {
  captureEdits()
  held.set(key, value)
  edits.delete(key)
  show()
}

/** The flip of switch KEY joins the owner's changes: its own save is leaving. */
export function takeHeld(key) {
  if (!held.has(key)) return
  const value = held.get(key)
  held.delete(key)
  if (!sameJson(known[key], value)) edits.set(key, value)
  show()
}

/** Puts back the flip of switch KEY that never left. */
export function dropHeld(key) {
  held.delete(key)
  show()
}

/**
 * Both core switches off on the page (there is no core to run): a flip
 * waiting to turn one on is dropped, one the daemon has on becomes a change
 * to off that the next save carries (the daemon refuses any record with a
 * switch on while no core is installed).
 */
export function switchesOff() {
  for (const key of ['proxy_enabled', 'autostart']) {
    if (held.get(key) === true) held.delete(key)
    if (held.has(key)) continue
    if (known[key]) edits.set(key, false)
    else edits.delete(key)
  }
  show()
}

/** The fields the owner has changed so far (switches waiting for their own save aside). */
export function editedFields() {
  return new Set(edits.keys())
}

/**
 * The owner's changes of FIELDS that RECORD does not hold (a Map field →
 * value; switches waiting for their own save aside).
 */
export function changesOver(record, fields) {
  return changesTo(record, new Map([...edits].filter(([key]) => fields.has(key))))
}

/** CHANGES leave in a save: they wait for its answer. */
export function sending(changes) {
  flying = new Map(changes)
  dropHeldByDaemon()
  show()
}

/** The daemon took SENT: it is the record the page knows now. */
export function savedAs(sent) {
  known = copyJson(sent)
  flying = new Map()
  dropHeldByDaemon()
  show()
}

/** The save under way was not taken: its changes go back (one made again since stays). */
export function putBack() {
  flying = new Map()
  dropHeldByDaemon()
  show()
}

/** Puts back every change not yet sent. */
export function dropEdits() {
  edits.clear()
  show()
}

/** Whether leaving the page now would lose a change: one not saved, or rule rows not written. */
export function hasUnsaved() {
  if (edits.size > 0 || held.size > 0 || flying.size > 0) return true
  return KINDS.some((kind) => rowsChanged(kind, state[rowsKey(kind)], known[LISTS[kind]]))
}

/** Fields the daemon has already recorded by another route (a node choice). */
export function noteRecorded(fields) {
  for (const [key, value] of Object.entries(fields)) known[key] = copyJson(value)
  show()
}

let chain = Promise.resolve()

/**
 * Runs JOB (an async function) once every save, and every start the page
 * follows, asked for before it has ended: saves asked for meanwhile wait
 * for it. Resolves to JOB's result.
 */
export function inTurn(job) {
  const run = chain.then(job)
  chain = run.catch(() => {})
  return run
}
