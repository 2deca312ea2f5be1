// The proxy tab's settings: run mode, the proxy and autostart switches, the
// LAN port and the network switches. Every change goes to the daemon as a
// whole settings record (store/save.js).

import { portFromField } from '../lib/lan.js'
import { loadGroups } from './groups.js'
import { loadStatus, showCoreMissing } from './session.js'
import { queueSave, saveWith } from './save.js'
import { state } from './state.js'
import { t, toast } from './ui.js'

const TUN_TOASTS = { enhanced: 'toast.tunEnhanced', tun: 'toast.tunTun', mixed: 'toast.tunMixed' }

/**
 * Picks the run mode. The mode already in force sends nothing: an
 * unchanged record would restart the core and cut the LAN.
 */
export function pickTunMode(mode) {
  // the mode marked unsaved (kept after a save that gave up) is saved again
  if (mode === state.settings.tun_mode && !state.unsaved.tun_mode) return Promise.resolve(true)
  state.settings.tun_mode = mode
  toast(t(TUN_TOASTS[mode] || 'toast.tunUpdated'))
  return queueSave()
}

// The two switches that need a core, with their texts: [turning on, turning off].
const SWITCHES = {
  proxy_enabled: {
    busy: 'proxyBusy',
    before: ['proxy.startingToast', 'proxy.stoppingToast'],
    after: ['proxy.startedToast', 'proxy.stoppedToast'],
    reload: () => {
      loadStatus(false)
      loadGroups()
    },
  },
  autostart: {
    busy: 'autostartBusy',
    before: ['proxy.autostartEnabling', 'proxy.autostartDisabling'],
    after: ['proxy.autostartEnabled', 'proxy.autostartDisabled'],
    reload: () => loadStatus(false),
  },
}

/**
 * Flips the proxy or the autostart switch with a save of its own (not the
 * queued one) and puts it back when the daemon does not take it. One flip
 * at a time per switch; turning it on needs an installed core. A change
 * made meanwhile waits for the daemon's answer and goes out with the
 * switch as the daemon then has it.
 */
export async function flipSwitch(key) {
  const sw = SWITCHES[key]
  if (!sw || state[sw.busy]) return
  const old = state.settings[key]
  if (!state.core.installed && !old) {
    toast(t('coreMissing.needCoreToast'))
    showCoreMissing()
    return
  }
  const turnOn = !old
  const pick = (texts) => t(texts[turnOn ? 0 : 1])
  state[sw.busy] = true
  toast(pick(sw.before))
  try {
    if (await saveWith(key, turnOn)) {
      // turned back elsewhere meanwhile: the save's toast named it
      if (state.settings[key] === turnOn) toast(pick(sw.after))
      await sw.reload()
    }
  } catch {
    toast(t('toast.networkFail'))
  } finally {
    state[sw.busy] = false
  }
}

/**
 * Takes the port field's value by the port rule. Saves only when the port
 * changed; resolves to whether the daemon has what the page shows.
 */
export function setLanPort(value) {
  const port = portFromField(value)
  if (port === state.settings.lan_port && !state.unsaved.lan_port) return Promise.resolve(true)
  state.settings.lan_port = port
  return queueSave()
}

/** One of the network switches (fake-IP bypass, QUIC, DoT, IPv6). */
export function setNetSwitch(key, on) {
  state.settings[key] = on
  return queueSave()
}
