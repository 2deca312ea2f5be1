// Saving the owner's changes (store/settings.js keeps them). Saves go out
// one at a time, each built just before it leaves: the status is read (for
// STATUS_WAIT_MS at most: past that the save goes out, the daemon puts it
// behind any start), a core start under way is followed to its end
// (store/follow.js), then the daemon's record is read and the owner's
// changes go out on top of it, with the revision they were built on. A
// record that moved on before the save arrived (412) is read again and the
// changes go out on top of it again. A field the owner
// did not change on this page is sent as the daemon holds it at that
// moment, so a record read earlier never undoes what another page, or the
// router itself, changed since. A record the daemon already holds is not
// sent (it would only restart the core and cut the LAN).
//
// After a save:
// - taken: its changes are no longer marked;
// - refused: the changes it carried are put back and the daemon's record
//   shown again; rule rows stay as typed;
// - turned away by the token guard (401): the changes stay marked and wait,
//   as below, for a request with the page's token to work again (a switch's
//   flip goes back, and is not sent again);
// - the record moved on before each of its tries (412 three times): the
//   changes stay marked (a switch's flip goes back) and go out with the
//   next save, on the record read then;
// - its reply lost (the connection broke, or none within SAVE_LIMIT_MS):
//   the page asks the daemon what became of it (store/writes.js) and takes
//   the reply it kept as above; one the daemon never got goes again, and
//   the changes stay marked until an outcome. A daemon that started again
//   meanwhile gets the save again as it was, with the If-Match of the old
//   run's record, so its 412 builds it again on the record it holds now.
//   Without an outcome the changes stay marked (a switch's flip goes back)
//   for the next save, and the page says it does not know what became of
//   them;
// - the record could not be read before it: nothing is sent, the changes
//   stay marked, and the page tries again after 2, 4, 8 … 30 s (while the
//   daemon refuses the token: once a request with it works again).
// A field the owner changed that was changed elsewhere too since they typed
// it is not sent: the page asks which value to keep (store/settings.js).
// The failure of a save that gave up or whose outcome is not known goes
// once a read shows its changes on the router, or a later save is taken.
// A save's answer says what it did to the proxy switch (a failed start
// turns it off): the page's own doing, never named as another device's.

import { writes } from '../api.js'
import { changedFields, refusedFields } from '../lib/failure.js'
import { pause } from '../lib/pause.js'
import { isObject, jsonText, replyDetail } from '../lib/reply.js'
import { retrier } from '../lib/retry.js'
import { etagOf, newestRevision } from '../lib/revision.js'
import { withEdits } from '../lib/settings.js'
import { followProxyStart, followStart, readStatusWithin, sayStartEnded } from './follow.js'
import { loadStatus, showCoreMissing } from './session.js'
import {
  captureEdits,
  changesOver,
  claimSwitch,
  dropEdit,
  dropHeld,
  editedFields,
  failureUntilHeld,
  hold,
  inTurn,
  keepEdits,
  knownRecord,
  knownRevision,
  loadSettings,
  markUnread,
  mayBeNewer,
  mergedList,
  putBack,
  readNewer,
  savedAs,
  sendAgain,
  sending,
  showConflict,
  switchesOff,
  takeHeld,
} from './settings.js'
import { state } from './state.js'
import { dropFailure, failureEnded, t, toast, toastError, words } from './ui.js'
import { endedWords, send, WriteEnded } from './writes.js'

// The daemon's reason for refusing the last save ('' when it did not refuse it).
let lastRefusal = ''

/** Why the daemon refused the last save, or ''. */
export function refusalReason() {
  return lastRefusal
}

function noCore() {
  switchesOff()
  showCoreMissing()
}

// A change on a record that was never read (the views offer none, but a
// save may have been asked for just before a failed one made the record
// unknown): it is put back and the owner told; the read is under way.
function refuseUnread(switchKey) {
  if (switchKey) dropHeld(switchKey)
  markUnread()
  toastError(words('toast.settingsUnread'), ['settings-read'])
  return false
}

// Set while changes wait because the record could not be read before their save.
let waitingForRead = false
// The failure said while they wait (withdrawn once a read works).
let lastWait = null
// What the failure of a save that gave up or whose outcome is not known is
// about: it goes once a later save is taken, or a read shows its changes.
const SAVE_OUTCOME = 'settings-save'

/**
 * What the page says while changes wait for a read: the daemon refused the
 * token, or the record could not be read; a flip put back is not retried.
 */
function waitWords(flipBack) {
  if (flipBack) return words(editedFields().size > 0 ? 'toast.flipBackOthersWait' : 'toast.flipBack')
  return words(state.tokenRefused ? 'toast.saveWaitsToken' : 'toast.saveWaitsRead')
}

function postpone(switchKey, flipBack = false) {
  // a flip is an action: one that could not be sent goes back; typed changes stay
  if (state.tokenRefused && switchKey) {
    dropHeld(switchKey)
    flipBack = true
  } else takeHeld(switchKey) // the save tried again is this switch's own
  keepEdits()
  waitingForRead = editedFields().size > 0 || !flipBack
  const said = waitWords(flipBack)
  // a flip put back stays said until closed; waiting changes until a read works
  toastError(said, flipBack ? [] : ['settings-read'])
  lastWait = said
  if (waitingForRead) saveAgain()
  return false
}

/** The daemon takes the page's token again: a save waiting for a read is tried again. */
export function retryWaitingSave() {
  if (waitingForRead) saveAgain()
}

/**
 * The daemon did not take the save of SENT (REPLY: its answer). Its reason
 * (or the page's words when it gave none) is about the fields of SENT the
 * daemon's record lacks.
 */
async function refused(sent, reply) {
  lastRefusal = replyDetail(reply)
  // a start that failed turned the switch off: the page's own doing
  if (isObject(reply.json) && reply.json.error === 'core_start_failed') claimSwitch(false, reply.etag)
  const before = knownRecord()
  putBack()
  if (isObject(reply.json) && reply.json.error === 'core_missing') {
    noCore()
  } else if (reply.status === 401) {
    // the token guard turned it away before anything changed
  } else if (!(await loadSettings())) {
    // The daemon may hold anything between the old record and the sent
    // one: nothing more goes out until it has been read again.
    markUnread()
  }
  toastError(lastRefusal || words('toast.saveFail'), refusedFields(sent, before, state.settingsRead ? knownRecord() : null))
  return false
}

// How many times a save goes out again because the daemon started again before it answered.
const SENDS = 3

/**
 * Sends SENT with IF_MATCH and resolves to the daemon's reply (the one that
 * came or the one it kept); a daemon that started again before it answered
 * gets the same save again, whose If-Match names the old run's record.
 * Rejects with WriteEnded when there is none.
 */
async function sendSave(sent, ifMatch) {
  for (let sends = 1; ; sends++) {
    try {
      return await send(writes.saveSettings(sent, ifMatch))
    } catch (err) {
      if (!(err instanceof WriteEnded) || err.ended !== 'restarted' || sends >= SENDS) throw err
    }
  }
}

/**
 * The outcome of the save of SENT with CHANGES is not known (ERR): they stay
 * marked for the next save (a switch's flip goes back, and SWITCH_KEY
 * is its own), and the page shows what the router holds now.
 */
async function notKnown(err, sent, changes, switchKey) {
  // whatever the router did with it was the page's own doing
  claimSwitch(sent.proxy_enabled)
  sendAgain()
  if (switchKey) dropEdit(switchKey)
  lastRefusal = ''
  toastError(endedWords(err, words('work.settings')), [SAVE_OUTCOME])
  failureUntilHeld(changes, SAVE_OUTCOME)
  await loadSettings()
  if ((await loadStatus(false)) && state.coreStarting) followProxyStart()
  return false
}

/**
 * The changes of FIELDS on FRESH, the record just read: a rule list as the
 * owner's row changes done on the list FRESH holds. Gives {changes, rows}
 * (rows: list → the rows' own list, before the merge); a list whose rows
 * changed on both sides is left out, its table showing both for the owner
 * to look at and save again (CONFLICT set).
 */
function changesOn(fresh, fields) {
  const changes = changesOver(fresh, fields)
  const rows = {}
  let conflict = false
  for (const key of ['prepend_rules', 'append_rules']) {
    if (!changes.has(key)) continue
    const mine = changes.get(key)
    const merged = mergedList(key, mine, fresh[key])
    if (!merged.list) {
      showConflict(key)
      changes.delete(key)
      conflict = true
      continue
    }
    rows[key] = mine
    if (JSON.stringify(merged.list) === JSON.stringify(fresh[key])) changes.delete(key)
    else changes.set(key, merged.list)
  }
  return { changes, rows, conflict }
}

// How many times a save is built again on a record that moved on before it arrived.
const TRIES = 3

/**
 * The record moved on before each try: the owner's changes stay marked
 * for the next save (a switch's flip goes back, and is said to), shown on
 * the record read now, where a field changed elsewhere too is asked about.
 */
async function gaveUp(switchKey) {
  if (switchKey) dropEdit(switchKey)
  lastRefusal = ''
  let said = 'toast.saveMovedOn'
  if (switchKey) said = editedFields().size > 0 ? 'toast.movedOnFlipBackOthersKept' : 'toast.movedOnFlipBack'
  toastError(words(said), [SAVE_OUTCOME])
  await loadSettings()
  return false
}

/** One save of the owner's changes (and of switch SWITCH_KEY's flip, when this is its own save). */
async function sendSettings(switchKey) {
  lastRefusal = ''
  if (!state.settingsRead) return refuseUnread(switchKey)
  // what the owner changed before this save began; later changes go in the next one
  const fields = editedFields()
  if (switchKey) fields.add(switchKey)
  if ((await readStatusWithin()) && state.coreStarting) sayStartEnded(await followStart())
  for (let tries = 1; ; tries++) {
    if (!(await loadSettings())) return postpone(switchKey)
    if (waitingForRead) {
      waitingForRead = false
      dropFailure(lastWait)
    }
    takeHeld(switchKey)
    const fresh = knownRecord()
    const { changes, rows, conflict } = changesOn(fresh, fields)
    const result = await sendChanges(fresh, changes, rows, tries < TRIES, switchKey)
    if (result === 'again') continue
    if (result === 'token') {
      // The token guard turned the save away before anything changed: the
      // owner's changes stay marked and go out once the page's token works
      // again; a switch's flip is an action, and one not sent goes back.
      sendAgain()
      if (switchKey) dropEdit(switchKey)
      return postpone(null, Boolean(switchKey))
    }
    if (result === 'moved') return gaveUp(switchKey)
    if (conflict) {
      lastRefusal = ''
      toastError(words('rules.mergeConflict'), ['prepend_rules', 'append_rules'])
      return false
    }
    return result
  }
}

/**
 * Sends CHANGES on FRESH (with ROWS, the rows' own lists; SWITCH_KEY: the
 * switch whose own save this is); resolves to whether the daemon took
 * them, or 'again' when the record had moved on and AGAIN allows one more
 * try.
 */
async function sendChanges(fresh, changes, rows, again, switchKey) {
  if (changes.size === 0) {
    // (a change waiting for the owner's answer is not "no change")
    if (Object.keys(state.conflicts).length === 0) toast(t('toast.settingsUnchanged'))
    return true
  }
  const sent = withEdits(fresh, changes)
  if ((sent.proxy_enabled || sent.autostart) && !state.core.installed) {
    noCore()
    toast(t('coreMissing.needCoreToast'))
    return false
  }
  sending(changes, rows)
  let reply
  try {
    reply = await sendSave(sent, etagOf(knownRevision()))
  } catch (err) {
    if (!(err instanceof WriteEnded)) throw err
    return notKnown(err, sent, changes, switchKey)
  }
  if (reply.status === 412) {
    // the record moved on after it was read: the changes go again on top of
    // it, and stay on the page when there is no try left
    sendAgain()
    return again ? 'again' : 'moved'
  }
  if (reply.ok && !(isObject(reply.json) && reply.json.success === false)) {
    failureEnded(SAVE_OUTCOME, ...changedFields(sent, fresh))
    claimSwitch(sent.proxy_enabled, reply.etag)
    savedAs(sent, reply.etag)
    toast(jsonText(reply.json, ['message']) || t('toast.settingsApplied'))
    const now = knownRecord()
    if (now.proxy_enabled !== sent.proxy_enabled) toast(t(now.proxy_enabled ? 'proxy.onElsewhere' : 'proxy.offElsewhere'))
    // a reply meanwhile said the router changed something after this save
    if (mayBeNewer(newestRevision())) readNewer()
    return true
  }
  if (reply.status === 401) return 'token'
  // a refused save is told in the daemon's own words
  return refused(sent, reply)
}

// Saves tried again while the record could not be read before them: after
// 2, 4, 8 … 30 s, until one got past its read; not while the daemon
// refuses the token or the page has no record.
const saveAgain = retrier(
  async () => {
    await inTurn(() => sendSettings())
    return !waitingForRead
  },
  { wait: pause, stopped: () => !waitingForRead || state.tokenRefused || !state.settingsRead },
)

/** Saves the owner's changes; resolves to whether the daemon holds them. */
export function saveSettings() {
  captureEdits()
  return inTurn(() => sendSettings())
}

/**
 * Shows switch KEY as VALUE at once and saves it with a save of its own,
 * in its turn. Resolves to whether the daemon took it.
 */
export function saveWith(key, value) {
  hold(key, value)
  return inTurn(async () => {
    try {
      return await sendSettings(key)
    } catch (err) {
      dropHeld(key)
      throw err
    }
  })
}

const QUIET_MS = 120
let changed = false
let loop = null

/**
 * Asks for a save. Changes made within 120 ms of each other, and every
 * change made while the save waits for its turn, go out as one request;
 * a change made while that request is under way goes out after its
 * reply. Every caller of a burst gets the result of its last save.
 */
export function queueSave() {
  captureEdits()
  changed = true
  if (!loop) {
    loop = (async () => {
      let result = true
      try {
        while (changed) {
          await pause(QUIET_MS)
          result = await inTurn(() => {
            changed = false
            return sendSettings()
          })
        }
      } finally {
        loop = null
      }
      return result
    })()
  }
  return loop
}
