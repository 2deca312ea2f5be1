// The service check: its results survive tab changes, its exit choice is
// remembered in local storage.

import { reactive } from 'vue'
import { writes } from '../api.js'
import { replyDetail } from '../lib/reply.js'
import { local } from '../lib/storage.js'
import { chainText, exitChain, SERVICE_IDS, summary } from '../lib/unlock.js'
import { state } from './state.js'
import { failureEnded, settingsUnreadText, t, toast, toastError, words } from './ui.js'
import { endedWords, send } from './writes.js'

const MODE_KEY = 'unlockExitMode'
const NODE_KEY = 'unlockProxy'

export const unlock = reactive({
  /** service id → the probe route's row */
  results: {},
  mode: local.getJson(MODE_KEY) === 'node' ? 'node' : 'route',
  node: typeof local.getJson(NODE_KEY) === 'string' ? local.getJson(NODE_KEY) : '',
  running: false,
  /** {time: Date, exit: text} of the last run that got an answer */
  lastRun: null,
})

export function setExitMode(mode) {
  unlock.mode = mode === 'node' ? 'node' : 'route'
  local.set(MODE_KEY, JSON.stringify(unlock.mode))
}

export function setExitNode(name) {
  unlock.node = String(name)
  local.set(NODE_KEY, JSON.stringify(unlock.node))
}

/**
 * Checks the services IDS (none: all thirteen) through the current route or
 * the chosen node. Services without an answer get their previous result
 * back, so nothing stays "testing".
 */
export async function runCheck(ids = []) {
  // whether the proxy is on is known only from the daemon's record
  if (!state.settingsRead) {
    toast(settingsUnreadText())
    return
  }
  if (!state.settings.proxy_enabled) {
    toast(t('unlock.needProxy'))
    return
  }
  const viaNode = unlock.mode === 'node'
  if (viaNode && unlock.node === '') {
    toast(t('unlock.needNode'))
    return
  }
  const full = ids.length === 0
  const targets = full ? SERVICE_IDS : ids
  if (unlock.running || targets.some((id) => unlock.results[id]?.status === 'testing')) return

  const previous = new Map(targets.map((id) => [id, unlock.results[id]]))
  for (const id of targets) unlock.results[id] = { name: id, status: 'testing', region: '', delay: 0 }
  if (full) unlock.running = true
  const exit = viaNode ? unlock.node : chainText(exitChain(state.groups, state.settings.routing_mode))
  const restore = () => {
    for (const [id, old] of previous) {
      if (unlock.results[id]?.status !== 'testing') continue
      if (old === undefined) delete unlock.results[id]
      else unlock.results[id] = old
    }
  }
  try {
    const reply = await send(writes.probe(viaNode ? unlock.node : '', ids))
    if (!reply.ok || !Array.isArray(reply.json)) {
      restore()
      toastError(replyDetail(reply, ['message']) || words('unlock.fail', { msg: reply.status }), ['probe'])
      return
    }
    for (const row of reply.json) {
      if (row && typeof row.name === 'string' && typeof row.status === 'string') unlock.results[row.name] = row
    }
    restore()
    failureEnded('probe')
    unlock.lastRun = { time: new Date(), exit }
    if (full) {
      const n = summary(unlock.results)
      toast(t('unlock.done', { ok: n.ok, other: n.warn + n.bad }))
    }
  } catch (err) {
    restore()
    toastError(endedWords(err, words('work.probe')), ['probe'])
  } finally {
    if (full) unlock.running = false
  }
}
