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
 * What a choice of MEMBER in GROUP sets on the router, from GROUPS as last
 * read (a Map, group → the member it takes): the router spreads a choice to
 * every other group listing MEMBER (or else listing GROUP), "Proxy" takes
 * GROUP when it lists it, "GLOBAL" takes MEMBER, GROUP or "Proxy".
 */
export function choiceReach(groups, group, member) {
  const reach = new Map([[group, member]])
  const lists = (g, name) => Array.isArray(g.all) && g.all.includes(name)
  let proxy = null
  let global = null
  for (const g of Array.isArray(groups) ? groups : []) {
    if (!g || typeof g.name !== 'string') continue
    if (g.name === 'GLOBAL') {
      global = g
      continue
    }
    if (g.name === 'Proxy') {
      if (lists(g, group)) proxy = group
      else if (lists(g, member)) proxy = member
    }
    if (g.name === group) continue
    if (lists(g, member)) reach.set(g.name, member)
    else if (lists(g, group)) reach.set(g.name, group)
  }
  if (proxy !== null) reach.set('Proxy', proxy)
  if (global !== null) {
    const took = [member, group, 'Proxy'].find((name) => lists(global, name))
    if (took !== undefined) reach.set('GLOBAL', took)
  }
  return reach
}

/**
 * The page's choices in the order they were clicked, whatever their group,
 * one on its way at a time: the router spreads a choice to other groups,
 * so a choice in one group may undo an older one in another. A click takes
 * the place of the waiting ones whose every group it sets too, and a click
 * that repeats the one on its way, with none waiting, sends nothing.
 * A choice is {group, member, reach} (reach: choiceReach).
 */
export class ChoiceLine {
  constructor() {
    this.sending = null
    this.waiting = []
  }

  /** A click: 'send' when it goes out now, 'wait' when it waits its turn, 'none' when it repeats. */
  ask(choice) {
    const covered = (older) => [...older.reach.keys()].every((g) => choice.reach.has(g))
    this.waiting = this.waiting.filter((older) => !covered(older))
    if (this.sending === null) {
      this.sending = choice
      return 'send'
    }
    if (this.waiting.length === 0 && this.sending.group === choice.group && this.sending.member === choice.member) {
      return 'none'
    }
    this.waiting.push(choice)
    return 'wait'
  }

  /** The choice on its way has its answer: the choice to send next, or null. */
  done() {
    this.sending = this.waiting.shift() ?? null
    return this.sending
  }

  busy() {
    return this.sending !== null
  }

  /** Whether a choice of the same group as CHOICE waits behind it: the owner's latest of the group is that one. */
  later(choice) {
    return this.waiting.some((w) => w.group === choice.group)
  }
}

/**
 * What the page's own choices may make a group show, so that a read of the
 * router's groups tells them from a change made elsewhere: per group, the
 * member the page's last choice sets there (`to`) and, until a read shows
 * it, the members it showed on the way (before the page's choices landed).
 */
export class OwnChoices {
  constructor() {
    this.groups = new Map()
  }

  /** The page sends a choice that sets REACH (choiceReach); SHOWN: group → member on screen before it. */
  claim(reach, shown) {
    for (const [group, to] of reach) {
      const was = this.groups.get(group)
      const passing = was && !was.landed ? new Set([...was.passing, was.to]) : new Set()
      if (shown.has(group)) passing.add(shown.get(group))
      this.groups.set(group, { to, passing, landed: false, reach })
    }
  }

  /** Whether the page's own choices explain GROUP showing NOW. */
  explains(group, now) {
    const own = this.groups.get(group)
    return own !== undefined && (own.to === now || (!own.landed && own.passing.has(now)))
  }

  /** The page's choice that set REACH was not taken: what it claimed is no longer the page's doing. */
  withdraw(reach) {
    for (const [group, own] of this.groups) if (own.reach === reach) this.groups.delete(group)
  }

  /** Whether GROUP showing NOW is the page's own choice still on its way. */
  onItsWay(group, now) {
    const own = this.groups.get(group)
    return own !== undefined && !own.landed && own.to !== now && own.passing.has(now)
  }

  /**
   * GROUPS were read: a choice they show has landed; a landed one they no
   * longer show was changed since. One not landed yet stays the page's
   * even when another change shows first: the router spreads a choice to
   * other groups after it answers, so the page's own may still come.
   */
  seen(groups) {
    for (const g of groups) {
      const own = this.groups.get(g.name)
      if (own === undefined) continue
      if (own.to === g.now) this.groups.set(g.name, { ...own, passing: new Set(), landed: true })
      else if (own.landed) this.groups.delete(g.name)
    }
  }
}
