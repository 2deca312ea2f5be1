// The node tab's choices: which groups and members show, in which order,
// the optimistic switch, and the label of a group's type.

const NOT_NODES = new Set(['', 'DIRECT', 'REJECT'])
// Sort keys of members without a measured delay: untested (or being
// tested) after every measured one, timed-out ones last.
const UNTESTED_KEY = 2 ** 53 - 2
const TIMED_OUT_KEY = 2 ** 53 - 1

export const SORTS = ['default', 'latency', 'name']

const nameOrder = new Intl.Collator('zh-CN')

/** A group's members that can carry traffic: texts other than "", DIRECT and REJECT. */
export function realMembers(all) {
  if (!Array.isArray(all)) return []
  return all.filter((m) => typeof m === 'string' && !NOT_NODES.has(m))
}

const contains = (text, needle) => String(text).toLowerCase().includes(needle)

/**
 * The groups the node tab offers. Global mode: only "GLOBAL", made up from
 * every member of every group when the daemon has none. Otherwise: rule
 * mode drops "GLOBAL", "Proxy" comes first, members lose DIRECT and REJECT,
 * and a filter keeps the groups whose name or a member contains it.
 */
export function visibleGroups(groups, { mode, selectedNode = '', filter = '' }) {
  if (!Array.isArray(groups) || groups.length === 0) return []
  if (mode === 'global') {
    const global = groups.find((g) => g.name === 'GLOBAL')
    if (global) return [global]
    const all = [...new Set(groups.flatMap((g) => realMembers(g.all)))]
    return [{ name: 'GLOBAL', type: 'Selector', now: selectedNode || all[0] || '', all }]
  }
  let shown = mode === 'rule' ? groups.filter((g) => g.name !== 'GLOBAL') : groups.slice()
  const proxy = shown.findIndex((g) => g.name === 'Proxy')
  if (proxy > 0) shown = [shown[proxy], ...shown.slice(0, proxy), ...shown.slice(proxy + 1)]
  shown = shown.map((g) => ({ ...g, all: realMembers(g.all) }))
  const needle = filter.trim().toLowerCase()
  if (needle === '') return shown
  return shown.filter((g) => contains(g.name, needle) || g.all.some((m) => contains(m, needle)))
}

/** The group whose members show: the chosen one when visible, else "Proxy", else the first. */
export function currentGroup(visible, { mode, selected }) {
  const named = (name) => visible.find((g) => g.name === name)
  if (mode === 'global') return named('GLOBAL') || visible[0] || null
  return named(selected) || named('Proxy') || visible[0] || null
}

function latencyKey(delay) {
  if (delay > 0) return delay
  return delay === -1 ? TIMED_OUT_KEY : UNTESTED_KEY
}

/**
 * The members of GROUP as listed: filtered, timed-out ones hidden on
 * request (never the group's current choice), sorted by latency or by
 * name under Chinese collation. DELAYS maps a member to its delay.
 */
export function visibleMembers(group, { delays, filter = '', hideTimeouts = false, sort = 'default' }) {
  if (!group) return []
  let members = realMembers(group.all)
  const needle = filter.trim().toLowerCase()
  if (needle !== '') members = members.filter((m) => contains(m, needle))
  if (hideTimeouts) members = members.filter((m) => m === group.now || delays.get(m) !== -1)
  if (sort === 'latency') {
    const keyed = members.map((m) => [latencyKey(delays.get(m)), m])
    keyed.sort((a, b) => a[0] - b[0])
    members = keyed.map(([, m]) => m)
  } else if (sort === 'name') {
    members = members.slice().sort(nameOrder.compare)
  }
  return members
}

/** How many of MEMBERS have a measured delay. */
export function availableCount(members, delays) {
  return members.filter((m) => delays.get(m) > 0).length
}

/** Shows MEMBER as current at once in GROUP and in every group that lists it. */
export function markSwitched(groups, group, member) {
  for (const g of groups) {
    if (g.name === group || (Array.isArray(g.all) && g.all.includes(member))) g.now = member
  }
}

/**
 * The badge of a group: "GLOBAL" has its own; otherwise by type (url-test,
 * fallback, select, else the type in capitals; none reads "SELECT").
 * T looks a locale key up.
 */
export function groupBadge(group, t) {
  if (group.name === 'GLOBAL') return t('nodes.globalBadge')
  const type = typeof group.type === 'string' ? group.type : ''
  if (type === '') return 'SELECT'
  const lower = type.toLowerCase()
  if (lower.includes('url')) return t('nodes.typeAuto')
  if (lower.includes('fallback')) return t('nodes.typeFallback')
  if (lower.includes('select')) return t('nodes.typeSelect')
  return type.toUpperCase()
}

/** A delay answer for one member: the number when above 0, else -1 (failed). */
export function delayFrom(value) {
  return typeof value === 'number' && value > 0 ? value : -1
}

/**
 * The delays a delay test's reply gives MEMBERS (a Map), or null when it
 * names none of them: the router could not run the test (the core is off
 * or starting) and the page keeps what it showed.
 */
export function pingResult(reply, members) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return null
  if (!members.some((m) => Object.hasOwn(reply, m))) return null
  return new Map(members.map((m) => [m, delayFrom(reply[m])]))
}

/**
 * The choices of each group in the order they were clicked, one on its way
 * at a time: a click while one is on its way waits, and a later click takes
 * the place of the one still waiting (the router ends on the last click).
 */
export class ChoiceLine {
  constructor() {
    this.sending = new Map()
    this.waiting = new Map()
  }

  /** A click on MEMBER of GROUP: true when it goes out now, false when it waits. */
  ask(group, member) {
    if (this.sending.has(group)) {
      this.waiting.set(group, member)
      return false
    }
    this.sending.set(group, member)
    return true
  }

  /** The choice on its way for GROUP has its answer: the member to send next, or null. */
  done(group) {
    const next = this.waiting.get(group)
    this.waiting.delete(group)
    if (next === undefined) {
      this.sending.delete(group)
      return null
    }
    this.sending.set(group, next)
    return next
  }

  /** The member GROUP ends on once its line is through (null: nothing in it). */
  last(group) {
    return this.waiting.get(group) ?? this.sending.get(group) ?? null
  }

  busy() {
    return this.sending.size > 0
  }
}
