// Merging the owner's changes to a rule list into the list the router holds
// now. The owner edited a copy of BASE (the list the rows were made from)
// into MINE; meanwhile the router's list became THEIRS (another page or
// device saved). What the owner did to BASE (rows added, removed, moved,
// edited) is done again to THEIRS; a row both sides changed is a conflict,
// and then nothing is merged: the owner is asked.

/** The pairs [i, j] of a longest common run of A and B (texts), in order. */
function commonPairs(a, b) {
  const n = a.length
  const m = b.length
  const len = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0))
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      len[i][j] = a[i] === b[j] ? len[i + 1][j + 1] + 1 : Math.max(len[i + 1][j], len[i][j + 1])
    }
  }
  const pairs = []
  for (let i = 0, j = 0; i < n && j < m; ) {
    if (a[i] === b[j]) pairs.push([i++, j++])
    else if (len[i + 1][j] >= len[i][j + 1]) i++
    else j++
  }
  return pairs
}

/**
 * What one side did to BASE to get SIDE: the base rows it kept, and the
 * rows it added, each after the base row it follows (-1: at the top).
 */
function sideChanges(base, side) {
  const kept = new Set()
  const added = new Map()
  let anchor = -1
  let next = 0
  for (const [i, j] of [...commonPairs(base, side), [base.length, side.length]]) {
    for (; next < j; next++) {
      if (!added.has(anchor)) added.set(anchor, [])
      added.get(anchor).push(side[next])
    }
    if (i < base.length) kept.add(i)
    anchor = i
    next = j + 1
  }
  // a removed row added again elsewhere is a move, not an edit
  const removed = base.filter((_, i) => !kept.has(i))
  const fate = base.map((text, i) => {
    if (kept.has(i)) return 'keep'
    let a = i - 1
    while (a >= 0 && !kept.has(a)) a--
    const near = (added.get(a) || []).filter((t) => !removed.includes(t))
    return near.length > 0 ? 'edit' : 'drop'
  })
  const moved = new Set(base.filter((text, i) => !kept.has(i) && [...added.values()].some((l) => l.includes(text))))
  return { kept, added, fate, moved, gapOf: (i) => gapAdded(added, kept, i) }
}

function gapAdded(added, kept, i) {
  let a = i - 1
  while (a >= 0 && !kept.has(a)) a--
  return JSON.stringify(added.get(a) || [])
}

/**
 * Merges: {list} with the owner's changes done to THEIRS, or {conflict:
 * the base rows both sides changed}. Lists of rule texts.
 */
export function mergeRules(base, mine, theirs) {
  const m = sideChanges(base, mine)
  const t = sideChanges(base, theirs)
  const conflict = []
  base.forEach((text, i) => {
    const fm = m.moved.has(text) && m.fate[i] !== 'keep' ? 'move' : m.fate[i]
    const ft = t.moved.has(text) && t.fate[i] !== 'keep' ? 'move' : t.fate[i]
    if (fm === 'keep' || ft === 'keep') return
    if (fm === 'drop' && ft === 'drop') return
    if (fm === ft && m.gapOf(i) === t.gapOf(i)) return
    conflict.push(text)
  })
  if (conflict.length > 0) return { conflict }
  const list = []
  const theirsAdded = [...t.added.values()].flat()
  for (let a = -1; a < base.length; a++) {
    if (a >= 0 && m.kept.has(a) && t.kept.has(a)) list.push(base[a])
    list.push(...(t.added.get(a) || []))
    for (const text of m.added.get(a) || []) {
      // a row both sides added is there once; a row they moved too stays where they put it
      const k = theirsAdded.indexOf(text)
      if (k >= 0) theirsAdded.splice(k, 1)
      else list.push(text)
    }
  }
  return { list }
}
