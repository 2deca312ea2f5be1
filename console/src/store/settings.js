// The daemon's settings: load, save, and the queued save that folds a burst
// of changes into one request.

import { api } from '../api.js'
import { jsonText, replyDetail } from '../lib/reply.js'
import { parseRules } from '../lib/rules.js'
import { showCoreMissing } from './session.js'
import { state } from './state.js'
import { t, toast } from './ui.js'

export async function loadSettings() {
  try {
    const reply = await api.settings()
    const s = reply.json
    if (!reply.ok || s === null || typeof s !== 'object' || Array.isArray(s)) return
    Object.assign(state.settings, s)
    if (state.settings.routing_mode === 'global') state.selectedGroup = 'GLOBAL'
    state.prependRows = parseRules(state.settings.prepend_rules, 'DOMAIN-SUFFIX', 'Proxy')
    state.appendRows = parseRules(state.settings.append_rules, 'GEOIP', 'DIRECT')
  } catch {
    // a load that fails keeps what the page has
  }
}

function dropCoreSwitches() {
  state.settings.proxy_enabled = false
  state.settings.autostart = false
  showCoreMissing()
}

/** Sends the whole settings record; resolves to whether the daemon took it. */
export async function saveSettings() {
  const s = state.settings
  if ((s.proxy_enabled || s.autostart) && !state.core.installed) {
    dropCoreSwitches()
    toast(t('coreMissing.needCoreToast'))
    return false
  }
  let reply
  try {
    reply = await api.saveSettings(s)
  } catch {
    toast(t('toast.networkFail'))
    return false
  }
  if (reply.ok && !(reply.json && reply.json.success === false)) {
    toast(jsonText(reply.json, ['message']) || t('toast.settingsApplied'))
    return true
  }
  const text = replyDetail(reply) || t('toast.saveFail')
  if (reply.json && reply.json.error === 'core_missing') dropCoreSwitches()
  else await loadSettings()
  toast(text)
  return false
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
          await new Promise((resolve) => setTimeout(resolve, QUIET_MS))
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
