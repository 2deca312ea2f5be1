// Proxy groups and their members' delays, the subscription sync, and the
// routing-mode switch of the dashboard.

import { api } from '../api.js'
import { pause } from '../lib/pause.js'
import { isObject, replyReason } from '../lib/reply.js'
import { loadStatus } from './session.js'
import { queueSave } from './save.js'
import { state } from './state.js'
import { failureEnded, failureText, t, toast, toastError } from './ui.js'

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

export async function loadGroups() {
  try {
    const reply = await api.proxyGroups()
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`)
    if (!Array.isArray(reply.json)) throw new Error('not a list')
    const groups = reply.json.filter((g) => isObject(g) && typeof g.name === 'string')
    if (state.switchingNode !== null) {
      const shown = new Map(state.groups.map((g) => [g.name, g.now]))
      for (const g of groups) if (shown.has(g.name)) g.now = shown.get(g.name)
    }
    state.groups = groups
    if (state.settings.routing_mode === 'global') {
      state.selectedGroup = 'GLOBAL'
    } else if (state.selectedGroup === 'GLOBAL' || state.selectedGroup === '') {
      const g = firstRuleGroup(groups) || groups[0]
      if (g) state.selectedGroup = g.name
    }
    await loadMeta()
  } catch (err) {
    console.warn('加载策略组失败', err)
  }
}

/** Refreshes the subscription on the daemon; resolves to whether it worked. */
export async function syncSubscription() {
  if (state.syncBusy) return false
  state.syncBusy = true
  toast(t('toast.syncing'))
  try {
    const reply = await api.fetchSubscription()
    if (!reply.ok) {
      toastError(t('toast.syncFail', { msg: replyReason(reply) }), ['sync'])
      return false
    }
    failureEnded('sync')
    toast(t('toast.syncOk'))
    await Promise.all([loadGroups(), loadStatus(false)])
    return true
  } catch (err) {
    toastError(t('toast.syncNetErr', { msg: failureText(err) }), ['sync'])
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
