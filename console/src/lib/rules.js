// Custom rule texts ("TYPE,payload,POLICY") and the rows the rule tables edit.

// Parameters the core reads after a rule's target: "no-resolve" (an IP
// rule does not resolve a domain to match it) and "src" (the rule matches
// the source address). They are options of the rule, never its policy.
export const RULE_OPTIONS = ['no-resolve', 'src']

// Types whose payload holds commas: the core takes their last part as the
// target, so nothing after it is an option. MATCH takes none either.
const NO_OPTIONS = ['MATCH', 'AND', 'OR', 'NOT', 'SUB-RULE', 'DOMAIN-REGEX', 'PROCESS-NAME-REGEX', 'PROCESS-PATH-REGEX']

/** A rule's type as the core reads it: spaces around it aside, in any case ("match" is MATCH). */
export function ruleType(text) {
  return String(text)
    .replace(/^ +| +$/g, '')
    .replace(/[a-z]+/g, (word) => word.toUpperCase())
}

/**
 * One rule text as a row {type, payload, policy}, with `options` (the
 * trailing parts the core reads as options, as written) when it has any:
 * "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve" is 192.168.0.0/16 to DIRECT
 * with no-resolve. Other parts between the first and the policy form the
 * payload, so every part is kept and an unedited row is written back as it
 * was. The type is the core's reading of it; when written otherwise
 * ("match,DIRECT"), `typeWritten` keeps how, for the row's text.
 */
export function parseRule(text, defaultType, defaultPolicy) {
  const parts = String(text).split(',')
  const type = ruleType(parts[0])
  const options = []
  if (!NO_OPTIONS.includes(type)) {
    while (parts.length > 3 && RULE_OPTIONS.includes(parts[parts.length - 1].trim())) options.unshift(parts.pop())
  }
  const row = {
    type: type || defaultType,
    payload: parts.length >= 3 ? parts.slice(1, -1).join(',') : '',
    policy: parts.length >= 2 ? parts[parts.length - 1] : defaultPolicy,
  }
  if (options.length > 0) row.options = options
  if (type !== '' && parts[0] !== type) row.typeWritten = parts[0]
  return row
}

/** Rows from a settings value; anything but a list gives none. */
export function parseRules(list, defaultType, defaultPolicy) {
  if (!Array.isArray(list)) return []
  return list.filter((r) => typeof r === 'string').map((r) => parseRule(r, defaultType, defaultPolicy))
}

/**
 * The rule text of a row: MATCH takes no payload; options follow the
 * policy; a type written otherwise than the core reads it stays as
 * written while the row keeps that type.
 */
export function ruleText(row) {
  const type = row.typeWritten !== undefined && ruleType(row.typeWritten) === row.type ? row.typeWritten : row.type
  if (row.type === 'MATCH') return `${type},${row.policy}`
  return [type, row.payload, row.policy, ...(row.options || [])].join(',')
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
