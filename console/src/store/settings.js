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
//
// A read never puts an older record over a newer one: the settings routes
// give the record's revision as their ETag, and a reply older than the
// record the page holds is dropped. A save is sent with the revision it was
// built on (If-Match); a record that moved on meanwhile is read again and
// the owner's changes go out on top of it, a rule list merged as the rows
// the owner added, removed, moved and edited (lib/rule-merge.js).

import { api } from '../api.js'
import { pause } from '../lib/pause.js'
import { isObject } from '../lib/reply.js'
import { retrier } from '../lib/retry.js'
import { isNewer, isOlder } from '../lib/revision.js'
import { mergeRules } from '../lib/rule-merge.js'
import { KINDS, ruleText, rowsChanged, rowsOf, rulesToSave } from '../lib/rules.js'
import { changesTo, copyJson, defaultSettings, holdsAll, sameJson, withEdits } from '../lib/settings.js'
import { state } from './state.js'
import { failureEnded } from './ui.js'

// The record the daemon holds as far as the page knows: the last one read or saved.
let known = defaultSettings()
// Its revision (the settings routes' ETag), null when the daemon gave none.
let knownRev = null
// Saves the daemon took since the page began: a read sent before one of
// them, without a revision to order it by, may be older than it.
let saves = 0
// The rule lists each table's rows were made from: what the owner's row
// changes are changes to.
const rowsBase = { prepend: [], append: [] }

// The owner's changes: field → value. A switch flipped on the page waits in
// `held` until its own save takes it, so a save ahead of it never carries
// it. The changes of the save under way wait in `flying` for its answer;
// a change made meanwhile is an edit again.
const edits = new Map()
const held = new Map()
let flying = new Map()
// The rule lists the rows gave for the save under way, before they were merged.
let flyingRows = {}
// What each field of the owner's changes read when they changed it (field →
// value). Changes a save could not take out (a refused token, a record
// that moved on, a read that failed) are kept: a kept field the daemon's
// record has since changed to a third value was changed elsewhere too, and
// its edit waits for the owner's answer. A change that goes out at once
// goes on the record read just before it.
const bases = new Map()
const kept = new Set()
// Values typed on the page that no field holds yet (the port being typed,
// the rule script): name → true. Leaving the page asks first.
const drafts = new Set()
// A save's failure that goes once the record shows its changes: {changes, key}.
let untilHeld = null
// What the page's own answered saves left the proxy switch at, and the
// revision of the record they left ({value, rev}, or null): a record of
// that revision or older shows the page's own doing, never a change made
// elsewhere; a newer one showing the switch otherwise ends it.
let switchClaim = null

const LISTS = { prepend: 'prepend_rules', append: 'append_rules' }
const rowsKey = (kind) => (kind === 'append' ? 'appendRows' : 'prependRows')

/** The daemon's record as it will be once the save under way is taken. */
const expected = () => withEdits(known, flying)

/**
 * Whether the owner's edit of field KEY meets a change made elsewhere since
 * they typed it: the daemon's record holds neither what they saw under it
 * nor what they typed. The rule lists merge by rows instead.
 */
function conflicted(key) {
  if (!kept.has(key) || !edits.has(key) || !bases.has(key) || Object.values(LISTS).includes(key)) return false
  const now = expected()[key]
  return !sameJson(bases.get(key), now) && !sameJson(edits.get(key), now)
}

/** Shows the daemon's record with the owner's changes on top, and marks the changed fields. */
function show() {
  for (const key of bases.keys()) if (!edits.has(key) && !flying.has(key)) bases.delete(key)
  for (const key of kept) if (!edits.has(key) && !flying.has(key)) kept.delete(key)
  Object.assign(state.settings, withEdits(withEdits(expected(), edits), held))
  const changed = [...flying.keys(), ...edits.keys(), ...held.keys()]
  state.unsaved = Object.fromEntries(changed.map((key) => [key, true]))
  const base = expected()
  state.conflicts = Object.fromEntries(
    [...edits.keys()].filter(conflicted).map((key) => [key, { mine: copyJson(edits.get(key)), theirs: copyJson(base[key]) }]),
  )
  state.savedRules = { prepend: copyJson(known.prepend_rules) || [], append: copyJson(known.append_rules) || [] }
}

/** Drops the changes asked for while no record was known: they were made on none. */
function dropUnkept() {
  for (const key of [...edits.keys()]) if (!kept.has(key)) edits.delete(key)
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
    if (sameJson(state.settings[key], base[key])) {
      edits.delete(key)
      continue
    }
    // a field retyped while its save is under way keeps what the owner saw first
    if (!edits.has(key) && !bases.has(key)) bases.set(key, copyJson(base[key]))
    edits.set(key, copyJson(state.settings[key]))
  }
  show()
}

/**
 * Takes the daemon's record READ: edits it already holds are done, the
 * others stay shown on top of it (after a record that could not be read,
 * those kept from before). Rule rows the owner has not edited follow a
 * list that changed.
 */
function takeSettings(read, rev) {
  if (state.settingsRead) captureEdits()
  else dropUnkept()
  known = copyJson(read)
  knownRev = rev
  if (switchClaim !== null && !isOlder(rev, switchClaim.rev) && read.proxy_enabled !== switchClaim.value) switchClaim = null
  dropHeldByDaemon()
  for (const kind of KINDS) followList(kind)
  show()
  state.settingsRead = true
  failureEnded('settings-read')
  endHeldFailure()
  if (state.settings.routing_mode === 'global') state.selectedGroup = 'GLOBAL'
}

/** Rows that save nothing yet (a row added and not filled in). */
const unfinished = (rows) => rows.filter((r) => r.payload === '' && r.type !== 'MATCH')

/**
 * NEXT, with each row that reads the same as one of ROWS (the rows shown
 * now) replaced by that row itself: the table keys its rows by the row, so
 * the field the owner is typing in stays theirs when another device's rows
 * arrive before it, instead of becoming another row's field.
 */
function keepRows(next, rows) {
  const shown = new Map()
  for (const row of rows) {
    if (unfinished([row]).length) continue // they follow NEXT as they are
    const text = ruleText(row)
    if (!shown.has(text)) shown.set(text, [])
    shown.get(text).push(row)
  }
  return next.map((row) => shown.get(ruleText(row))?.shift() ?? row)
}

/**
 * The rows of table KIND after the daemon's list changed: unedited rows
 * become the new list; edited ones keep the owner's changes, done again on
 * the new list (left as typed when the same rows changed on both sides).
 */
function followList(kind) {
  const list = known[LISTS[kind]] || []
  const base = rowsBase[kind]
  if (sameJson(base, list)) return
  const rows = state[rowsKey(kind)]
  if (!rowsChanged(kind, rows, base)) {
    // a row added and not filled in yet stays, last as it was
    state[rowsKey(kind)] = [...keepRows(rowsOf(kind, list), rows), ...unfinished(rows)]
    if (state.refusedRule?.kind === kind) state.refusedRule = null
    rowsBase[kind] = copyJson(list)
    return
  }
  const merged = mergeRules(rulesToSave(rowsOf(kind, base)), rulesToSave(rows), list)
  if (!merged.list) return
  state[rowsKey(kind)] = [...keepRows(rowsOf(kind, merged.list), rows), ...unfinished(rows)]
  if (state.refusedRule?.kind === kind) state.refusedRule = null
  rowsBase[kind] = copyJson(list)
  if (edits.has(LISTS[kind])) edits.set(LISTS[kind], copyJson(merged.list))
}

/**
 * The owner's changes to the rule list KEY, done again on LIST, the one the
 * daemon holds now: {list} or {conflict} when a row changed on both sides.
 */
export function mergedList(key, mine, list) {
  const kind = key === LISTS.append ? 'append' : 'prepend'
  return mergeRules(rulesToSave(rowsOf(kind, rowsBase[kind])), mine, list)
}

/**
 * Rows of list KEY changed both here and elsewhere: the table shows the
 * daemon's list, with the owner's rows it lacks after it, marked unsaved,
 * for the owner to look at and save again.
 */
export function showConflict(key) {
  const kind = key === LISTS.append ? 'append' : 'prepend'
  const list = known[key] || []
  const mine = rulesToSave(state[rowsKey(kind)])
  const extra = mine.filter((text) => !list.includes(text))
  state[rowsKey(kind)] = [...rowsOf(kind, [...list, ...extra]), ...unfinished(state[rowsKey(kind)])]
  rowsBase[kind] = copyJson(list)
  edits.delete(key)
  show()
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
  const savesBefore = saves
  let ok = false
  try {
    const reply = await api.settings()
    if (reply.ok && isObject(reply.json)) {
      ok = true
      if (isOlder(reply.etag, knownRev)) {
        // an older record than the one the page holds: it says nothing new
      } else if (!reply.etag && saves !== savesBefore) {
        // no revision to order it by, and a save was taken meanwhile: it
        // may be older than that save, so it is read again
        ok = await loadSettings()
      } else {
        takeSettings(reply.json, reply.etag)
      }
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

let newer = null
let newerAgain = false

/**
 * Reads the record again because a reply said the router changed something
 * after it: one read at a time, and one more when another change was seen
 * meanwhile. Resolves to whether the last read worked.
 */
export function readNewer() {
  if (newer) {
    newerAgain = true
    return newer
  }
  newer = (async () => {
    let ok = false
    do {
      newerAgain = false
      ok = await loadSettings()
    } while (newerAgain)
    return ok
  })().finally(() => {
    newer = null
  })
  return newer
}

/** Whether a save under way carries field KEY. */
export function sendingField(key) {
  return flying.has(key)
}

/** The revision of the record the page holds (null when the daemon gave none). */
export function knownRevision() {
  return knownRev
}

/**
 * A save of the page's was answered (or its outcome is not known): the
 * router's record of revision REV (null: not known) has the proxy switch
 * at VALUE by the page's own doing.
 */
export function claimSwitch(value, rev = null) {
  switchClaim = { value, rev }
}

/** Whether the proxy switch of the record the page holds is as the page's own saves left it. */
export function ownSwitch() {
  if (switchClaim === null) return false
  return isOlder(knownRev, switchClaim.rev) || known.proxy_enabled === switchClaim.value
}

/** Whether revision REV may be of a record newer than the one the page holds. */
export function mayBeNewer(rev) {
  return isNewer(rev, knownRev)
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
 * What the daemon may hold is no longer known: the save under way is put
 * back, and nothing is saved until the record was read again. The owner's
 * other changes stay marked, kept: once the record is read, each one it
 * holds is done, and one whose field was changed elsewhere is asked about.
 */
export function markUnread() {
  if (state.settingsRead) {
    captureEdits()
    for (const key of edits.keys()) kept.add(key)
  } else dropUnkept()
  flying = new Map()
  flyingRows = {}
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
  if (!sameJson(known[key], value)) setEdit(key, value)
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
    if (known[key]) setEdit(key, false)
    else edits.delete(key)
  }
  show()
}

/** An edit made on the record as the page knows it now (not typed over another value). */
function setEdit(key, value) {
  edits.set(key, value)
  if (!bases.has(key)) bases.set(key, copyJson(known[key]))
}

/** The fields the owner has changed so far (switches waiting for their own save aside). */
export function editedFields() {
  return new Set(edits.keys())
}

/**
 * The owner's changes of FIELDS that RECORD does not hold (a Map field →
 * value; switches waiting for their own save aside). A field changed
 * elsewhere too waits for the owner's answer (`keepMine`, `takeTheirs`).
 */
export function changesOver(record, fields) {
  return changesTo(record, new Map([...edits].filter(([key]) => fields.has(key) && !conflicted(key))))
}

/** The owner keeps the page's value of field KEY, changed elsewhere too: it goes out with the next save. */
export function keepMine(key) {
  if (!conflicted(key)) return false
  bases.set(key, copyJson(expected()[key]))
  show()
  return true
}

/** The owner takes the daemon's value of field KEY, changed elsewhere too: the page's edit goes. */
export function takeTheirs(key) {
  edits.delete(key)
  show()
}

/**
 * A save's failure (its key KEY) that goes once the daemon's record shows
 * every change of CHANGES (a Map field → value): a read or a later save.
 */
export function failureUntilHeld(changes, key) {
  untilHeld = { changes: new Map(changes), key }
}

function endHeldFailure() {
  if (!untilHeld || !holdsAll(known, untilHeld.changes)) return
  failureEnded(untilHeld.key)
  untilHeld = null
}

/** Value NAME is typed on the page but held by no field yet (DRAFT) or no longer: leaving asks first while it is. */
export function noteDraft(name, draft) {
  if (draft) drafts.add(name)
  else drafts.delete(name)
}

/** CHANGES leave in a save (ROWS: list → the rows' own list, before it was merged): they wait for its answer. */
export function sending(changes, rows = {}) {
  flying = new Map(changes)
  flyingRows = rows
  dropHeldByDaemon()
  show()
}

/** The daemon took SENT: it is the record the page knows now. */
export function savedAs(sent, rev) {
  saves++
  if (isOlder(rev, knownRev)) {
    // the page has read a newer record already (saved elsewhere after this one)
    flying = new Map()
    flyingRows = {}
    dropHeldByDaemon()
    show()
    return
  }
  known = copyJson(sent)
  if (rev) knownRev = rev
  // a field typed again while this save was under way was typed on what it sent
  for (const key of flying.keys()) if (edits.has(key)) bases.set(key, copyJson(known[key]))
  for (const kind of KINDS) {
    // the rows the save carried are what the owner's later row changes are changes to
    const key = LISTS[kind]
    if (key in flyingRows) {
      rowsBase[kind] = copyJson(flyingRows[key])
      if (sameJson(edits.get(key), flyingRows[key])) edits.delete(key)
    }
    followList(kind)
  }
  flying = new Map()
  flyingRows = {}
  dropHeldByDaemon()
  show()
  endHeldFailure()
}

/** The save under way was refused unread (its record had moved on): its changes are edits again, kept. */
export function sendAgain() {
  for (const [key, value] of flying) {
    if (!edits.has(key)) edits.set(key, key in flyingRows ? copyJson(flyingRows[key]) : value)
  }
  flying = new Map()
  flyingRows = {}
  keepEdits()
}

/** The owner's changes could not go out: kept, each meets a later change of its field elsewhere as a question. */
export function keepEdits() {
  for (const key of edits.keys()) kept.add(key)
  show()
}

/** Takes KEY out of the owner's changes (a switch's flip that could not be sent goes back). */
export function dropEdit(key) {
  edits.delete(key)
  show()
}

/** The save under way was not taken: its changes go back (one made again since stays). */
export function putBack() {
  // a field typed again while the save was under way was typed on what the daemon holds
  for (const key of flying.keys()) if (edits.has(key)) bases.set(key, copyJson(known[key]))
  flying = new Map()
  flyingRows = {}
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
  if (edits.size > 0 || held.size > 0 || flying.size > 0 || drafts.size > 0) return true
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

/**
 * Whether a settings save of the page's is under way, and how many the
 * daemon took: a save restarts the core, which puts the groups' choices back.
 */
export function savingSettings() {
  return flying.size > 0
}

export function settingsSaves() {
  return saves
}
