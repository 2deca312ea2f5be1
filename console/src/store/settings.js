// The daemon's settings: load, save, and the queued save that folds a burst
// of changes into one request.
//
// The daemon replaces its whole record with every save, so the page sends
// nothing until it has read the record once: a save built on the page's
// start-up defaults would wipe the owner's settings. Saves go out one at a
// time, each carrying the record as the daemon's last answer left it plus
// the owner's changes.

import { api } from '../api.js'
import { pause } from '../lib/pause.js'
import { isObject, jsonText, replyDetail } from '../lib/reply.js'
import { parseRules } from '../lib/rules.js'
import { copyJson, defaultSettings, mergeRead, sameJson } from '../lib/settings.js'
import { showCoreMissing } from './session.js'
import { state } from './state.js'
import { t, toast, toastError } from './ui.js'

// The record the daemon holds as far as the page knows: the last one read
// or saved. `state.settingsRead` says whether it can be built on.
let known = defaultSettings()

/**
 * Takes the daemon's record READ. Changes the owner made after BASE and
 * has not saved yet stay; the rule rows follow a rule list that changed.
 */
function takeSettings(read, base) {
  const before = state.settings
  const next = mergeRead(before, read, state.settingsRead ? base : null)
  const first = !state.settingsRead
  Object.assign(state.settings, next)
  known = copyJson(read)
  state.settingsRead = true
  if (state.settings.routing_mode === 'global') state.selectedGroup = 'GLOBAL'
  if (first || !sameJson(next.prepend_rules, rowsFrom.prepend)) {
    state.prependRows = parseRules(state.settings.prepend_rules, 'DOMAIN-SUFFIX', 'Proxy')
  }
  if (first || !sameJson(next.append_rules, rowsFrom.append)) {
    state.appendRows = parseRules(state.settings.append_rules, 'GEOIP', 'DIRECT')
  }
  rowsFrom = { prepend: copyJson(state.settings.prepend_rules), append: copyJson(state.settings.append_rules) }
}

// The rule lists the rows were last made from or saved as: a read that
// brings the same lists leaves the rows (and the owner's edits) alone.
let rowsFrom = { prepend: null, append: null }

/**
 * Reads the daemon's settings (BASE: the record to tell the owner's
 * pending changes by; the last known one when not given). Resolves to
 * whether the read worked; a failed read keeps what the page has.
 */
export async function loadSettings(base = known) {
  try {
    const reply = await api.settings()
    if (!reply.ok || !isObject(reply.json)) return false
    takeSettings(reply.json, base)
    return true
  } catch {
    return false
  }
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

let rereading = null

// A change on a record that was never read: put back what the page had,
// read again, and tell the owner either way.
function refuseUnread() {
  Object.assign(state.settings, copyJson(known))
  toast(t('toast.settingsUnread'))
  if (!rereading) {
    rereading = loadSettings(null).then((ok) => {
      rereading = null
      if (ok) toast(t('toast.settingsReread'))
      else toastError(t('toast.settingsReadFail'))
    })
  }
  return false
}

async function sendSettings() {
  if (!state.settingsRead) return refuseUnread()
  const sent = copyJson(state.settings)
  for (const [key, value] of held) sent[key] = value
  if ((sent.proxy_enabled || sent.autostart) && !state.core.installed) {
    dropCoreSwitches()
    toast(t('coreMissing.needCoreToast'))
    return false
  }
  let reply
  try {
    reply = await api.saveSettings(sent)
  } catch {
    toast(t('toast.networkFail'))
    return false
  }
  if (reply.ok && !(reply.json && reply.json.success === false)) {
    known = sent
    rowsFrom = { prepend: copyJson(sent.prepend_rules), append: copyJson(sent.append_rules) }
    toast(jsonText(reply.json, ['message']) || t('toast.settingsApplied'))
    return true
  }
  const text = replyDetail(reply) || t('toast.saveFail')
  if (reply.json && reply.json.error === 'core_missing') {
    dropCoreSwitches()
  } else if (!(await loadSettings(sent))) {
    // The daemon may hold anything between the old record and the sent
    // one: nothing more goes out until it has been read again.
    state.settingsRead = false
  }
  toastError(text)
  return false
}

let chain = Promise.resolve()
let busySaves = 0

/**
 * Runs JOB (an async function) after every save and switch before it has
 * ended, so each save carries the record the last answer left.
 */
function oneAtATime(job) {
  busySaves++
  const run = chain.then(job).finally(() => busySaves--)
  chain = run.catch(() => {})
  return run
}

/** Whether a save is on its way or waiting for its turn. */
export function saving() {
  return busySaves > 0
}

/** Sends the whole settings record; resolves to whether the daemon took it. */
export function saveSettings() {
  return oneAtATime(sendSettings)
}

// Switches flipped on the page whose own save has not gone out yet, with
// the value they had: a save ahead of them sends that value, so a change
// made while a switch waits never carries the switch's new state.
const held = new Map()

/**
 * Shows KEY as VALUE at once and saves it in its turn. When the daemon
 * does not take the record, KEY gets back the value it had. Resolves to
 * whether the daemon took it.
 */
export function saveWith(key, value) {
  const before = state.settings[key]
  state.settings[key] = value
  held.set(key, before)
  return oneAtATime(async () => {
    held.delete(key)
    let ok = false
    try {
      ok = await sendSettings()
    } finally {
      if (!ok) state.settings[key] = before
    }
    return ok
  })
}

const QUIET_MS = 120
let pending = false
let loop = null

/**
 * Asks for a save. Changes made within 120 ms of each other go out as one
 * request carrying the record as it then stands; every caller of a burst
 * gets the result of its last save.
 */
export function queueSave() {
  pending = true
  if (!loop) {
    loop = (async () => {
      let result = false
      try {
        while (pending) {
          await pause(QUIET_MS)
          pending = false
          result = await saveSettings()
        }
      } finally {
        loop = null
      }
      return result
    })()
  }
  return loop
}
