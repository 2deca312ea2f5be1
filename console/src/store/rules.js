// The custom rules: the prepend and append rows the rules tab edits, and
// saving them into the settings record. The rows are the owner's editor:
// a refused save leaves them as typed, with the row the daemon named marked.

import { KINDS, refusedRow, rowsChanged, rulesToSave } from '../lib/rules.js'
import { queueSave, refusalReason } from './save.js'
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
  const refused = state.refusedRule
  if (refused && refused.kind === kind && refused.index >= index) {
    state.refusedRule = refused.index === index ? null : { kind, index: refused.index - 1 }
  }
}

const LISTS = { prepend: 'prepend_rules', append: 'append_rules' }

/**
 * Writes the rows of each edited table into the settings (rows without a
 * payload are dropped, MATCH rows kept) and saves; resolves to whether the
 * daemon took it. A table the owner did not edit changes nothing, so the
 * save carries the list the daemon holds then.
 */
export async function saveRules() {
  state.refusedRule = null
  for (const kind of KINDS) {
    if (rowsChanged(kind, rowsOf(kind), state.savedRules[kind])) state.settings[LISTS[kind]] = rulesToSave(rowsOf(kind))
  }
  const saved = await queueSave()
  if (!saved) state.refusedRule = refusedRow(refusalReason(), { prepend: state.prependRows, append: state.appendRows })
  return saved
}
