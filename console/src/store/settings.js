// The daemon's settings: load, save, and the queued save that folds a burst
// of changes into one request.
//
// The daemon replaces its whole record with every save, so the page sends
// nothing until it has read the record: a save built on the page's start-up
// defaults would wipe the owner's settings. While the record cannot be read
// the views say so and the page reads it again by itself. Saves go out one
// at a time, each carrying the record as the daemon's last answer left it
// plus the owner's changes; a record the daemon already holds is not sent
// again (it would only restart the core and cut the LAN).

import { api } from '../api.js'
import { changedFields, refusedFields } from '../lib/failure.js'
import { pause } from '../lib/pause.js'
import { isObject, jsonText, replyDetail } from '../lib/reply.js'
import { retrier } from '../lib/retry.js'
import { parseRules } from '../lib/rules.js'
import { copyJson, defaultSettings, mergeRead, sameJson, sameRecord, undoSent } from '../lib/settings.js'
import { showCoreMissing } from './session.js'
import { state } from './state.js'
import { failureEnded, t, toast, toastError } from './ui.js'

// The record the daemon holds as far as the page knows: the last one read
// or saved. `state.settingsRead` says whether it can be built on.
let known = defaultSettings()

// The rule lists the rows were last made from or saved as: a read that
// brings the same lists leaves the rows (and the owner's edits) alone.
let rowsFrom = { prepend: null, append: null }

const listsOf = (record) => ({ prepend: copyJson(record.prepend_rules), append: copyJson(record.append_rules) })

/** Makes the rule rows again from the settings' lists where those changed (ALL: both, whatever they hold). */
function followRules(all) {
  const lists = state.settings
  if (all || !sameJson(lists.prepend_rules, rowsFrom.prepend)) {
    state.prependRows = parseRules(lists.prepend_rules, 'DOMAIN-SUFFIX', 'Proxy')
  }
  if (all || !sameJson(lists.append_rules, rowsFrom.append)) {
    state.appendRows = parseRules(lists.append_rules, 'GEOIP', 'DIRECT')
  }
  rowsFrom = listsOf(lists)
}

/**
 * Takes the daemon's record READ. Changes the owner made after BASE and
 * has not saved yet stay; the rule rows follow a rule list that changed.
 */
function takeSettings(read, base) {
  const first = !state.settingsRead
  Object.assign(state.settings, mergeRead(state.settings, read, first ? null : base))
  known = copyJson(read)
  state.settingsRead = true
  failureEnded('settings-read')
  if (state.settings.routing_mode === 'global') state.selectedGroup = 'GLOBAL'
  followRules(first)
}

let reads = 0

/**
 * Reads the daemon's settings (BASE: the record to tell the owner's
 * pending changes by; the last known one when not given). Resolves to
 * whether the read worked; a failed read keeps what the page has, and
 * while the page has no record it tries again by itself.
 */
export async function loadSettings(base = known) {
  reads++
  state.settingsReading = true
  let ok = false
  try {
    const reply = await api.settings()
    if (reply.ok && isObject(reply.json)) {
      takeSettings(reply.json, base)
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

/** What the daemon may hold is no longer known: nothing is saved until it was read again. */
function markUnread() {
  state.settingsRead = false
  readAgain()
}

/** Whether the daemon's settings say the proxy is on (as last read or saved). */
export function knownProxyOn() {
  return known.proxy_enabled === true
}

/** Fields the daemon has already recorded by another route (a node choice). */
export function noteRecorded(fields) {
  for (const [key, value] of Object.entries(fields)) {
    state.settings[key] = value
    known[key] = copyJson(value)
  }
}

function dropCoreSwitches() {
  state.settings.proxy_enabled = false
  state.settings.autostart = false
  showCoreMissing()
}

// A change on a record that was never read (the views offer none, but a
// save may have been asked for just before a failed one made the record
// unknown): it is put back and the owner told; the read is under way.
function refuseUnread() {
  Object.assign(state.settings, copyJson(known))
  toastError(t('toast.settingsUnread'), ['settings-read'])
  readAgain()
  return false
}

/**
 * The daemon did not take SENT (REPLY: its answer, or null when none came):
 * the page shows the record the daemon holds again, and TEXT says why.
 */
async function refused(sent, reply, text) {
  const before = known
  // rows saved as SENT's lists go back with them
  rowsFrom = listsOf(sent)
  if (reply && isObject(reply.json) && reply.json.error === 'core_missing') {
    dropCoreSwitches()
  } else if (reply && reply.status === 401) {
    // the token guard turned it away before anything changed
    Object.assign(state.settings, undoSent(state.settings, sent, known))
    followRules(false)
  } else if (!(await loadSettings(sent))) {
    // The daemon may hold anything between the old record and the sent
    // one: nothing more goes out until it has been read again.
    Object.assign(state.settings, undoSent(state.settings, sent, known))
    followRules(false)
    markUnread()
  }
  toastError(text, refusedFields(sent, before, state.settingsRead ? known : null))
  return false
}

async function sendSettings() {
  if (!state.settingsRead) return refuseUnread()
  const sent = copyJson(state.settings)
  for (const [key, value] of held) sent[key] = value
  if (sameRecord(sent, known)) {
    toast(t('toast.settingsUnchanged'))
    return true
  }
  if ((sent.proxy_enabled || sent.autostart) && !state.core.installed) {
    dropCoreSwitches()
    toast(t('coreMissing.needCoreToast'))
    return false
  }
  let reply
  try {
    reply = await api.saveSettings(sent)
  } catch {
    return refused(sent, null, t('toast.networkFail'))
  }
  if (reply.ok && !(isObject(reply.json) && reply.json.success === false)) {
    failureEnded(...changedFields(sent, known))
    known = sent
    rowsFrom = listsOf(sent)
    toast(jsonText(reply.json, ['message']) || t('toast.settingsApplied'))
    return true
  }
  return refused(sent, reply, replyDetail(reply) || t('toast.saveFail'))
}

let chain = Promise.resolve()

/**
 * Runs JOB (an async function) once every save and switch asked for before
 * it has ended; saves asked for meanwhile wait for it and then carry the
 * record as it left it. Resolves to JOB's result.
 */
export function inTurn(job) {
  const run = chain.then(job)
  chain = run.catch(() => {})
  return run
}

/** Sends the whole settings record; resolves to whether the daemon holds it. */
export function saveSettings() {
  return inTurn(sendSettings)
}

// Switches flipped on the page whose own save has not gone out yet, with
// the value they had: a save ahead of them sends that value, so a change
// made while a switch waits never carries the switch's new state.
const held = new Map()

/**
 * Shows KEY as VALUE at once and saves it in its turn. When the daemon
 * does not take the record, the page shows what the daemon holds again.
 * Resolves to whether the daemon took it.
 */
export function saveWith(key, value) {
  const before = state.settings[key]
  state.settings[key] = value
  held.set(key, before)
  return inTurn(async () => {
    held.delete(key)
    try {
      return await sendSettings()
    } catch (err) {
      state.settings[key] = before
      throw err
    }
  })
}

const QUIET_MS = 120
let changed = false
let loop = null

/**
 * Asks for a save. Changes made within 120 ms of each other, and every
 * change made while the save waits for its turn, go out as one request
 * carrying the record as it stands when it leaves; a change made while
 * that request is under way goes out after its reply. Every caller of a
 * burst gets the result of its last save.
 */
export function queueSave() {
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
