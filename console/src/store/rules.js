// The custom rules: the prepend and append rows the rules tab edits, and
// saving them into the settings record.

import { rulesToSave } from '../lib/rules.js'
import { queueSave } from './settings.js'
import { state } from './state.js'

// The row each add button makes.
const NEW_ROW = {
  prepend: () => ({ type: 'DOMAIN-SUFFIX', payload: '', policy: 'Proxy' }),
  append: () => ({ type: 'GEOIP', payload: 'CN', policy: 'DIRECT' }),
}
const rowsOf = (kind) => (kind === 'append' ? state.appendRows : state.prependRows)

export function addRule(kind) {
  rowsOf(kind).push(NEW_ROW[kind]())
}

export function removeRule(kind, index) {
  rowsOf(kind).splice(index, 1)
}

/**
 * Writes both row lists into the settings (rows without a payload are
 * dropped, MATCH rows kept) and saves; resolves to whether the daemon took it.
 */
export function saveRules() {
  state.settings.prepend_rules = rulesToSave(state.prependRows)
  state.settings.append_rules = rulesToSave(state.appendRows)
  return queueSave()
}
