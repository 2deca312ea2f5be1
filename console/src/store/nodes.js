// The node tab's actions: switching a group's member and delay tests of
// one node, one group or every node, plus the list options it remembers.

import { reactive } from 'vue'
import { writes } from '../api.js'
import { ChoiceLine, choiceReach, delayFrom, markSwitched, pingResult, realMembers, SORTS } from '../lib/nodes.js'
import { pause } from '../lib/pause.js'
import { isObject, replyDetail, replyReason } from '../lib/reply.js'
import { local } from '../lib/storage.js'
import { loadGroups, ownChoices } from './groups.js'
import { notes, router } from './notes.js'
import { loadStatus } from './session.js'
import { noteRecorded } from './settings.js'
import { state } from './state.js'
import { failureEnded, t, toast, toastError, words } from './ui.js'
import { endedWords, send, WriteEnded } from './writes.js'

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
const line = new ChoiceLine()

// How many times a choice goes out because the router's helper started again before it answered.
const SENDS = 3

/**
 * Sends CHOICE: resolves to '' when the router took it, else what failed
 * (words, or the router's reason). A choice whose answer the router's
 * restart took goes again while it is the owner's latest of its group.
 */
async function sendChoice(choice) {
  for (let sends = 1; ; sends++) {
    try {
      const reply = await send(writes.selectProxy(choice.group, choice.member))
      if (reply.ok) return ''
      return words('nodes.switchFail', { msg: replyReason(reply) })
    } catch (err) {
      if (!(err instanceof WriteEnded)) throw err
      if (err.ended !== 'restarted' || sends >= SENDS || line.later(choice)) {
        return endedWords(err, words('work.select', { group: choice.group, proxy: choice.member }))
      }
    }
  }
}

/**
 * Makes MEMBER the choice of GROUP. Every group listing it shows it at
 * once. The page's choices go out one at a time in the order clicked,
 * whatever their group (the router spreads a choice to other groups); a
 * click takes the place of waiting ones it sets every group of, and one
 * that repeats the choice on its way sends nothing, so the router ends on
 * the last click. The first click of a run sends them all; the answer to
 * the last one of each group decides what the page says of it, and the
 * groups are read back after them.
 */
export async function switchNode(group, member) {
  notes.choice = null
  const shown = new Map(state.groups.map((g) => [g.name, g.now]))
  const choice = { group, member, reach: choiceReach(state.groups, group, member) }
  markSwitched(state.groups, group, member)
  state.switchingNode = member
  toast(t('nodes.switching', { group, proxy: member }))
  const asked = line.ask(choice)
  if (asked === 'none') return
  // what a waiting choice undoes on the way is the page's own too
  ownChoices.claim(choice.reach, shown)
  if (asked === 'wait') return
  // group → what the last choice sent there met ('' when the router took it)
  const failures = new Map()
  let last = choice
  let sent = choice
  try {
    while (sent !== null) {
      state.switchingNode = sent.member
      const failure = await sendChoice(sent)
      failures.set(sent.group, failure)
      last = sent
      // The daemon recorded a manual choice; a later settings save sends
      // the record whole, so it must carry the same choice.
      if (failure === '') noteRecorded({ node_select_mode: 'manual', selected_node: sent.member })
      // what the router did not take is not the page's doing
      else ownChoices.withdraw(sent.reach)
      sent = line.done()
    }
  } finally {
    state.switchingNode = null
  }
  const failed = [...failures].filter(([, failure]) => failure !== '')
  for (const [g, failure] of failures) if (failure === '') failureEnded(`select:${g}`)
  if (failed.length === 0) {
    toast(t('nodes.switched', { proxy: last.member }))
    await pause(RELOAD_AFTER_SWITCH_MS)
  } else {
    toastError(failures.get(last.group) || failed.at(-1)[1], failed.map(([g]) => `select:${g}`))
  }
  // the switch that failed shows what the core has, not the click
  await loadGroups({ named: true })
}

/** Puts back the delays BEFORE (member → delay, undefined for none). */
function putBack(before) {
  for (const [m, d] of before) {
    if (d === undefined) state.delays.delete(m)
    else state.delays.set(m, d)
  }
}

/** A test the router could not run: the earlier delays stay, and the page says why. */
function notRun(before, about) {
  putBack(before)
  toastError(words('away.pingNotRun'), about)
}

/** Tests one node; its delay reads -2 while the test runs. */
export async function pingNode(name) {
  if (state.delays.get(name) === -2) return
  const before = new Map([[name, state.delays.get(name)]])
  state.delays.set(name, -2)
  try {
    const reply = await send(writes.pingNodes({ name }))
    const got = reply.ok ? pingResult(reply.json, [name]) : null
    if (got === null) return notRun(before, [`ping:${name}`])
    // a timeout while the core is off or starting is no measurement
    if (got.get(name) < 0 && (!(await loadStatus(false)) || !router.coreRunning || state.coreStarting)) {
      return notRun(before, [`ping:${name}`])
    }
    state.delays.set(name, got.get(name))
    failureEnded(`ping:${name}`)
  } catch (err) {
    putBack(before)
    toastError(endedWords(err, words('work.ping')), [`ping:${name}`])
  }
}

const busy = () => nodeView.pinging !== '' || state.groupTestBusy

/**
 * Tests every member of GROUP (not only the ones shown) in one request. A
 * reply that names none of them, or none at all, leaves the earlier delays.
 */
export async function pingGroup(group) {
  const members = group ? realMembers(group.all) : []
  if (busy() || members.length === 0) return
  nodeView.pinging = 'group'
  state.groupTestBusy = true
  const before = new Map(members.map((m) => [m, state.delays.get(m)]))
  for (const m of members) state.delays.set(m, -2)
  toast(t('nodes.pingGroupToast', { name: group.name }))
  const about = [`ping:${group.name}`]
  try {
    const reply = await send(writes.pingNodes({ group: group.name }))
    if (!reply.ok) {
      putBack(before)
      toastError(words('nodes.pingFail', { msg: replyDetail(reply) || reply.status }), about)
      return
    }
    const got = pingResult(reply.json, members)
    if (got === null) return notRun(before, about)
    for (const [m, d] of got) state.delays.set(m, d)
    failureEnded(...about)
    toast(t('nodes.pingDone'))
  } catch (err) {
    putBack(before)
    toastError(endedWords(err, words('work.ping')), about)
  } finally {
    nodeView.pinging = ''
    state.groupTestBusy = false
  }
}

/** Tests every node the core has; an answer that names nodes replaces every known delay. */
export async function pingAll() {
  if (busy()) return
  nodeView.pinging = 'all'
  state.groupTestBusy = true
  toast(t('nodes.pingAllToast'))
  try {
    const reply = await send(writes.pingNodes())
    if (!reply.ok) {
      toastError(words('nodes.pingReqFail'), ['ping-all'])
      return
    }
    const got = isObject(reply.json) ? reply.json : {}
    if (Object.keys(got).length === 0) return notRun([], ['ping-all'])
    state.delays.clear()
    for (const [name, value] of Object.entries(got)) state.delays.set(name, delayFrom(value))
    // every group was tested with it
    failureEnded('ping-all', ...state.groups.map((g) => `ping:${g.name}`))
    toast(t('nodes.pingDone'))
  } catch (err) {
    toastError(endedWords(err, words('work.ping')), ['ping-all'])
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
