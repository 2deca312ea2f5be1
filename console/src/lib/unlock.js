// The service-check tab's tables and texts: the thirteen services in their
// groups, status classes, the summary, and the exit the checks leave by.

import { realMembers } from './nodes.js'

export const SERVICE_GROUPS = [
  { id: 'basic', title: 'unlock.groupBasic', services: ['google', 'github', 'youtube'] },
  { id: 'ai', title: 'unlock.groupAi', services: ['chatgpt', 'claude', 'gemini'] },
  { id: 'stream', title: 'unlock.groupStream', services: ['netflix', 'disney-plus', 'prime-video', 'spotify'] },
  { id: 'social', title: 'unlock.groupSocial', services: ['tiktok', 'discord', 'bilibili'] },
]

export const SERVICE_IDS = SERVICE_GROUPS.flatMap((g) => g.services)

const SHORT_CODES = {
  google: 'G',
  github: 'GH',
  youtube: 'YT',
  chatgpt: 'GPT',
  claude: 'CL',
  gemini: 'GM',
  netflix: 'NF',
  'disney-plus': 'D+',
  'prime-video': 'PV',
  spotify: 'SP',
  tiktok: 'TT',
  discord: 'DC',
  bilibili: 'B',
}

export function shortCode(id) {
  return Object.prototype.hasOwnProperty.call(SHORT_CODES, id) ? SHORT_CODES[id] : String(id).slice(0, 2).toUpperCase()
}

const CLASSES = {
  available: 'ok',
  restricted: 'warn',
  'unsupported-region': 'warn',
  'originals-only': 'warn',
  'coming-soon': 'warn',
  blocked: 'bad',
  'disallowed-isp': 'bad',
  unavailable: 'bad',
  testing: 'testing',
}

/** The class of a result: idle without one, else by its status word (unknown words: mute). */
export function statusClass(result) {
  if (!result) return 'idle'
  return Object.prototype.hasOwnProperty.call(CLASSES, result.status) ? CLASSES[result.status] : 'mute'
}

const STATUS_WORDS = new Set([...Object.keys(CLASSES), 'timeout', 'failed'])

/** A result's status text: its word's locale text, a word the console does not know as it came. */
export function statusText(result, t) {
  if (!result) return t('unlock.idle')
  const word = String(result.status)
  return STATUS_WORDS.has(word) ? t(`unlock.status.${word}`) : word
}

/** Counts over the thirteen services: ok, warn, and bad (with mute). */
export function summary(results) {
  const counts = { ok: 0, warn: 0, bad: 0 }
  for (const id of SERVICE_IDS) {
    const cls = statusClass(results[id])
    if (cls === 'ok' || cls === 'warn') counts[cls]++
    else if (cls === 'bad' || cls === 'mute') counts.bad++
  }
  return counts
}

const MAX_CHAIN_GROUPS = 6

/** The group the LAN's traffic enters: GLOBAL in global mode, else Proxy, else the first other. */
export function headGroup(groups, mode) {
  if (!Array.isArray(groups)) return null
  if (mode === 'global') return groups.find((g) => g.name === 'GLOBAL') || null
  return groups.find((g) => g.name === 'Proxy') || groups.find((g) => g.name !== 'GLOBAL') || null
}

/**
 * The way out as the groups' choices give it: the head group, the group
 * it chose, and so on until a node (or a group seen before) is reached,
 * at most six groups.
 */
export function exitChain(groups, mode) {
  const byName = new Map(groups.map((g) => [g.name, g]))
  const chain = []
  let group = headGroup(groups, mode)
  while (group && chain.length < MAX_CHAIN_GROUPS) {
    chain.push(group.name)
    const now = typeof group.now === 'string' ? group.now : ''
    if (now === '') break
    const next = byName.get(now)
    if (!next || chain.includes(now)) {
      chain.push(now)
      break
    }
    group = next
  }
  return chain
}

export const chainText = (chain) => chain.join(' → ')

/** Nodes a check can leave through: every group's members, the head group's first, without groups and repeats. */
export function exitChoices(groups, mode) {
  const head = headGroup(groups, mode)
  const ordered = head ? [head, ...groups.filter((g) => g !== head)] : groups
  const names = new Set(groups.map((g) => g.name))
  return [...new Set(ordered.flatMap((g) => realMembers(g.all)))].filter((m) => !names.has(m))
}

/** The node kept when the owner picks node mode: the stored one, else the chain's end, else none. */
export function nodeForNodeMode(stored, choices, chain) {
  if (choices.includes(stored)) return stored
  const last = chain[chain.length - 1]
  if (last !== undefined && choices.includes(last)) return last
  return choices.length === 0 ? stored : ''
}
