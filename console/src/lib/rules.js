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
