// Custom rule texts ("TYPE,payload,POLICY") and the rows the rule tables edit.

/**
 * One rule text as a row. The parts between the first and the last form the
 * payload, so "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve" keeps every part.
 */
export function parseRule(text, defaultType, defaultPolicy) {
  const parts = String(text).split(',')
  return {
    type: parts[0] || defaultType,
    payload: parts.length >= 3 ? parts.slice(1, -1).join(',') : '',
    policy: parts.length >= 2 ? parts[parts.length - 1] : defaultPolicy,
  }
}

/** Rows from a settings value; anything but a list gives none. */
export function parseRules(list, defaultType, defaultPolicy) {
  if (!Array.isArray(list)) return []
  return list.filter((r) => typeof r === 'string').map((r) => parseRule(r, defaultType, defaultPolicy))
}

/** The rule text of a row: MATCH takes no payload. */
export function ruleText(row) {
  if (row.type === 'MATCH') return `MATCH,${row.policy}`
  return [row.type, row.payload, row.policy].join(',')
}

/** The texts to save: rows with a payload, and MATCH rows. */
export function rulesToSave(rows) {
  return rows.filter((r) => r.payload !== '' || r.type === 'MATCH').map(ruleText)
}

// What each table fills in for a part a rule text leaves out: [type, policy].
const DEFAULTS = { prepend: ['DOMAIN-SUFFIX', 'Proxy'], append: ['GEOIP', 'DIRECT'] }
export const KINDS = ['prepend', 'append']

/** The rows of one table ("prepend" or "append") made from a settings list. */
export function rowsOf(kind, list) {
  return parseRules(list, ...DEFAULTS[kind])
}

/** Whether saving ROWS would write something else than LIST (rows made from LIST write it back). */
export function rowsChanged(kind, rows, list) {
  return JSON.stringify(rulesToSave(rows)) !== JSON.stringify(rulesToSave(rowsOf(kind, list)))
}

/**
 * For each row, whether LIST (the rules the daemon holds) lacks it: its
 * text is not among LIST's texts that earlier rows have not taken.
 */
export function rowsNotIn(rows, list) {
  const left = Array.isArray(list) ? list.filter((r) => typeof r === 'string') : []
  return rows.map((row) => {
    const i = left.indexOf(ruleText(row))
    if (i < 0) return true
    left.splice(i, 1)
    return false
  })
}

// How the daemon names a rule it refuses: "前置规则第 6 条" (its place in the
// saved list, from 1) or "prepend_rules[5]" (from 0).
const REFUSED = [
  { re: /(前置|后置)规则第 (\d+) 条/, kind: (m) => (m[1] === '前置' ? 'prepend' : 'append'), first: 1 },
  { re: /(prepend|append)_rules\[(\d+)\]/, kind: (m) => m[1], first: 0 },
]

/**
 * The row the daemon's refusal MESSAGE names, {kind, index}, or null. The
 * number counts the saved rules, so rows that save nothing are skipped.
 */
export function refusedRow(message, rowsByKind) {
  for (const { re, kind, first } of REFUSED) {
    const m = re.exec(String(message))
    if (!m) continue
    const k = kind(m)
    let n = Number(m[2]) - first
    const rows = rowsByKind[k] || []
    for (let index = 0; index < rows.length; index++) {
      const r = rows[index]
      if (r.payload === '' && r.type !== 'MATCH') continue
      if (n-- === 0) return { kind: k, index }
    }
    return null
  }
  return null
}
