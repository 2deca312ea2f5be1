// The daemon's settings record as the console starts with it, before the
// daemon's own copy has loaded.

export function defaultSettings() {
  return {
    proxy_enabled: false,
    autostart: false,
    tun_mode: 'enhanced',
    tun_stack: 'mips',
    routing_mode: 'rule',
    lan_port: 7893,
    enable_ipv6: false,
    dns_takeover_53: true,
    dnsmasq_upstream_port: 54,
    fake_ip_bypass_china: true,
    block_quic: true,
    block_dot: true,
    prepend_rules: [],
    append_rules: [],
    node_select_mode: 'auto',
    selected_node: '',
  }
}

export function emptyAccount() {
  return { email: '', used: 0, total: 0, expireAt: 0, officialUrl: '', notice: '' }
}

function count(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

/** The account summary from the daemon's account record or login summary. */
export function accountFrom(auth) {
  return {
    email: typeof auth.email === 'string' ? auth.email : '',
    used: count(auth.used_up) + count(auth.used_down),
    total: count(auth.transfer_enable),
    expireAt: auth.expired_at ?? 0,
    officialUrl: typeof auth.official_url === 'string' ? auth.official_url : '',
    notice: typeof auth.notice === 'string' ? auth.notice : '',
  }
}

/** A copy of a JSON value (settings records hold nothing else). */
export function copyJson(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value))
}

/** Whether two JSON values are equal (the rule lists element by element). */
export function sameJson(a, b) {
  return JSON.stringify(a) === JSON.stringify(b)
}

/** Whether two settings records hold the same values, whatever their key order. */
export function sameRecord(a, b) {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)])
  for (const key of keys) {
    if (!sameJson(a[key], b[key])) return false
  }
  return true
}

/** A copy of RECORD with each edit of EDITS (a Map field → value) on top. */
export function withEdits(record, edits) {
  const next = copyJson(record)
  for (const [key, value] of edits) next[key] = copyJson(value)
  return next
}

/** The edits (field → value) whose value RECORD does not hold: what a save of them changes. */
export function changesTo(record, edits) {
  const changes = new Map()
  for (const [key, value] of edits) {
    if (!sameJson(record[key], value)) changes.set(key, copyJson(value))
  }
  return changes
}

/** Whether RECORD holds every change of CHANGES (a Map field → value). */
export function holdsAll(record, changes) {
  for (const [key, value] of changes) {
    if (!sameJson(record[key], value)) return false
  }
  return true
}
