// The node tab's actions: switching a group's member and delay tests of
// one node, one group or every node, plus the list options it remembers.

import { reactive } from 'vue'
import { api } from '../api.js'
import { delayFrom, markSwitched, realMembers, SORTS } from '../lib/nodes.js'
import { replyDetail, replyReason } from '../lib/reply.js'
import { local } from '../lib/storage.js'
import { loadGroups } from './groups.js'
import { noteRecorded } from './settings.js'
import { state } from './state.js'
import { failureEnded, failureText, t, toast, toastError } from './ui.js'

const SORT_KEY = 'nodesSortType'
const HIDE_KEY = 'nodesHideTimeout'

/** The list options, kept in local storage. `pinging`: 'group', 'all' or ''. */
export const nodeView = reactive({
  sort: SORTS.includes(local.getJson(SORT_KEY)) ? local.getJson(SORT_KEY) : 'default',
  hideTimeouts: local.getJson(HIDE_KEY) === true,
  pinging: '',
})

export function setSort(sort) {
  if (!SORTS.includes(sort)) return
  nodeView.sort = sort
  local.set(SORT_KEY, JSON.stringify(sort))
}

export function setHideTimeouts(on) {
  nodeView.hideTimeouts = on === true
  local.set(HIDE_KEY, JSON.stringify(nodeView.hideTimeouts))
}

const RELOAD_AFTER_SWITCH_MS = 400

/**
 * Makes MEMBER the choice of GROUP. Every group listing it shows it at
 * once; the daemon's answer decides what the next group load shows.
 */
export async function switchNode(group, member) {
  if (state.switchingNode === member) return
  state.switchingNode = member
  markSwitched(state.groups, group, member)
  toast(t('nodes.switching', { group, proxy: member }))
  const done = () => {
    if (state.switchingNode === member) state.switchingNode = null
  }
  try {
    const reply = await api.selectProxy(group, member)
    if (reply.ok) {
      // The daemon recorded a manual choice; a later settings save sends
      // the record whole, so it must carry the same choice.
      noteRecorded({ node_select_mode: 'manual', selected_node: member })
      failureEnded(`select:${group}`)
      toast(t('nodes.switched', { proxy: member }))
      done()
      setTimeout(loadGroups, RELOAD_AFTER_SWITCH_MS)
      return
    }
    toastError(t('nodes.switchFail', { msg: replyReason(reply) }), [`select:${group}`])
  } catch (err) {
    toastError(t('nodes.switchNet', { msg: failureText(err) }), [`select:${group}`])
  }
  // The switch did not happen: show what the core has, not the click.
  done()
  await loadGroups()
}

/** Tests one node; its delay reads -2 while the test runs. */
export async function pingNode(name) {
  if (state.delays.get(name) === -2) return
  state.delays.set(name, -2)
  try {
    const reply = await api.pingNodes({ name })
    const value = reply.ok && reply.json && typeof reply.json === 'object' ? reply.json[name] : undefined
    state.delays.set(name, delayFrom(value))
  } catch {
    state.delays.set(name, -1)
  }
}

const busy = () => nodeView.pinging !== '' || state.groupTestBusy

/** Tests every member of GROUP (not only the ones shown) in one request. */
export async function pingGroup(group) {
  const members = group ? realMembers(group.all) : []
  if (busy() || members.length === 0) return
  nodeView.pinging = 'group'
  state.groupTestBusy = true
  for (const m of members) state.delays.set(m, -2)
  toast(t('nodes.pingGroupToast', { name: group.name }))
  try {
    const reply = await api.pingNodes({ group: group.name })
    if (!reply.ok) {
      for (const m of members) state.delays.set(m, -1)
      toastError(t('nodes.pingFail', { msg: replyDetail(reply) || reply.status }), [`ping:${group.name}`])
      return
    }
    const got = reply.json && typeof reply.json === 'object' ? reply.json : {}
    for (const m of members) state.delays.set(m, delayFrom(got[m]))
    failureEnded(`ping:${group.name}`)
    toast(t('nodes.pingDone'))
  } catch (err) {
    for (const m of members) state.delays.set(m, -1)
    toastError(t('nodes.pingFail', { msg: failureText(err) }), [`ping:${group.name}`])
  } finally {
    nodeView.pinging = ''
    state.groupTestBusy = false
  }
}

/** Tests every node the core has; the answer replaces every known delay. */
export async function pingAll() {
  if (busy()) return
  nodeView.pinging = 'all'
  state.groupTestBusy = true
  toast(t('nodes.pingAllToast'))
  try {
    const reply = await api.pingNodes()
    if (!reply.ok) {
      toastError(t('nodes.pingReqFail'), ['ping-all'])
      return
    }
    state.delays.clear()
    const got = reply.json && typeof reply.json === 'object' && !Array.isArray(reply.json) ? reply.json : {}
    for (const [name, value] of Object.entries(got)) state.delays.set(name, delayFrom(value))
    // every group was tested with it
    failureEnded('ping-all', ...state.groups.map((g) => `ping:${g.name}`))
    toast(t('nodes.pingDone'))
  } catch (err) {
    toastError(t('nodes.pingFail', { msg: failureText(err) }), ['ping-all'])
  } finally {
    nodeView.pinging = ''
    state.groupTestBusy = false
  }
}

export function selectGroup(name) {
  state.selectedGroup = name
}

export function setNodeFilter(text) {
  state.nodeFilter = String(text)
}
