// Proxy groups and their members' delays, the subscription sync, and the
// routing-mode switch of the dashboard.

import { api, writes } from '../api.js'
import { Freshness } from '../lib/fresh.js'
import { OwnChoices } from '../lib/nodes.js'
import { pause } from '../lib/pause.js'
import { isObject, replyReason } from '../lib/reply.js'
import { note, notes } from './notes.js'
import { loadStatus, sameAccount } from './session.js'
import { queueSave } from './save.js'
import { savingSettings, settingsSaves } from './settings.js'
import { state } from './state.js'
import { failureEnded, t, toast, toastError, words } from './ui.js'
import { endedWords, send, WriteEnded } from './writes.js'

/** The group a view starts on when "GLOBAL" is not wanted. */
function firstRuleGroup(groups) {
  return groups.find((g) => g.name === 'Proxy') || groups.find((g) => g.name !== 'GLOBAL')
}

async function loadMeta() {
  const reply = await api.nodesMeta()
  if (!reply.ok || !isObject(reply.json)) return
  for (const [name, meta] of Object.entries(reply.json)) {
    if (!isObject(meta) || typeof meta.delay !== 'number' || !(meta.delay > 0)) continue
    if (state.delays.get(name) !== -2) state.delays.set(name, meta.delay)
  }
}

const groupsShown = new Freshness()
/** The page's own choices: a difference they explain is no change elsewhere. */
export const ownChoices = new OwnChoices()
// What else changes the groups without anyone's choice: a core start (the
// core begins on its first members, then the router puts the choices
// back; the page's own settings saves start it too) and a restart of the
// router's daemon. A read during one, and the first read after it, name
// nothing. 'core' or 'daemon' once seen, '' otherwise.
let restart = ''
let savesSeen = 0

// A core start under way: the status says so, or a save of the page's is on its way.
const starting = () => state.coreStarting || savingSettings()

// Whether the daemon took a save of the page's since the last read: the start it made is over.
function savedSince() {
  const saves = settingsSaves()
  const moved = saves !== savesSeen
  savesSeen = saves
  return moved
}

/** The router's daemon started again (a new run): the next reads show what it made of its records. */
export function daemonRestarted() {
  restart = 'daemon'
}

/**
 * A selector group whose choice the router changed from SHOWN (name → now),
 * not by the page's own choices: the group on screen first, then "Proxy",
 * then any but "GLOBAL".
 */
function changedChoice(shown, groups) {
  const changed = groups.filter(
    (g) =>
      shown.has(g.name) &&
      shown.get(g.name) !== g.now &&
      String(g.type).toLowerCase().includes('select') &&
      !ownChoices.explains(g.name, g.now),
  )
  const named = (name) => changed.find((g) => g.name === name)
  return named(state.selectedGroup) || named('Proxy') || changed.find((g) => g.name !== 'GLOBAL') || changed[0]
}

/**
 * Reads the groups. A reply older than the groups shown is dropped; with
 * NAMED, a choice that differs from the one shown, and that neither the
 * page's own choices nor a core start explain, is named as made elsewhere
 * (after a restart of the router's daemon: as the router's own). While
 * the page's choices are on their way, the groups they set keep showing
 * them. SHOWN is called once the groups read are on screen, before their
 * members' delays are read.
 */
export async function loadGroups({ named = false, shown: onShown } = {}) {
  try {
    const reply = await api.proxyGroups()
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`)
    if (!Array.isArray(reply.json)) throw new Error('not a list')
    if (!groupsShown.take(reply.revision)) return
    const groups = reply.json.filter((g) => isObject(g) && typeof g.name === 'string')
    const shown = new Map(state.groups.map((g) => [g.name, g.now]))
    if (savedSince()) restart ||= 'core'
    let changed = named && restart !== 'core' && !starting() ? changedChoice(shown, groups) : undefined
    // a core start that began after the status was read
    if (changed && (!(await loadStatus(false)) || starting())) changed = undefined
    if (starting()) {
      restart ||= 'core'
    } else {
      // the first read after a core start shows the choices the router put back: not named
      const key = restart === 'daemon' ? 'away.choiceRestarted' : 'away.choice'
      if (changed) notes.choice = note(key, { group: changed.name, proxy: changed.now })
      restart = ''
    }
    if (restart === '') ownChoices.seen(groups)
    if (state.switchingNode !== null) {
      for (const g of groups) if (shown.has(g.name) && ownChoices.onItsWay(g.name, g.now)) g.now = shown.get(g.name)
    }
    // a change named before that the group no longer shows is over
    const noted = notes.choice && groups.find((g) => g.name === notes.choice.params.group)
    if (noted && noted.now !== notes.choice.params.proxy) notes.choice = null
    state.groups = groups
    if (state.settings.routing_mode === 'global') {
      state.selectedGroup = 'GLOBAL'
    } else if (state.selectedGroup === 'GLOBAL' || state.selectedGroup === '') {
      const g = firstRuleGroup(groups) || groups[0]
      if (g) state.selectedGroup = g.name
    }
    onShown?.()
    await loadMeta()
  } catch (err) {
    console.warn('加载策略组失败', err)
  }
}

async function synced() {
  failureEnded('sync')
  toast(t('toast.syncOk'))
  await Promise.all([loadGroups(), loadStatus(false)])
  return true
}

/**
 * Refreshes the subscription on the daemon; resolves to whether it worked.
 * The account is read first: one changed elsewhere is named, not synced.
 * A sync that ends without an outcome (store/writes.js) is said so, and
 * the page shows the nodes and account the router has now.
 */
export async function syncSubscription() {
  if (state.syncBusy) return false
  state.syncBusy = true
  try {
    if (!(await sameAccount()) || !state.loggedIn) return false
    toast(t('toast.syncing'))
    let reply
    try {
      reply = await send(writes.fetchSubscription())
    } catch (err) {
      if (!(err instanceof WriteEnded)) throw err
      toastError(endedWords(err, words('work.sync')), ['sync'])
      await Promise.all([loadGroups(), loadStatus(false)])
      return false
    }
    if (reply.ok) return await synced()
    toastError(words('toast.syncFail', { msg: replyReason(reply) }), ['sync'])
    // a sync refused for want of an account: the page shows what the router has
    loadStatus(false)
    return false
  } finally {
    state.syncBusy = false
  }
}

const ROUTE_TOASTS = { rule: 'toast.routeRule', global: 'toast.routeGlobal', direct: 'toast.routeDirect' }
const MIN_SWITCH_MS = 400

/**
 * Switches the routing mode. Choosing the mode already in force sends
 * nothing: an unchanged save would restart the core and cut the LAN.
 */
export async function switchRoutingMode(mode) {
  if (state.routeSwitch.busy || mode === state.settings.routing_mode) return
  const started = Date.now()
  state.routeSwitch = { busy: true, mode }
  state.settings.routing_mode = mode
  if (mode === 'global') {
    state.selectedGroup = 'GLOBAL'
  } else if (mode === 'rule' && state.selectedGroup === 'GLOBAL') {
    const g = firstRuleGroup(state.groups)
    if (g) state.selectedGroup = g.name
  }
  toast(t(ROUTE_TOASTS[mode] || 'toast.routeUpdated'))
  try {
    await queueSave()
    await loadGroups()
  } finally {
    const rest = MIN_SWITCH_MS - (Date.now() - started)
    if (rest > 0) await pause(rest)
    state.routeSwitch = { busy: false, mode: '' }
  }
}
