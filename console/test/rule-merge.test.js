// The owner's changes to a rule list done again on the list the router
// holds now: rows added, removed, moved and edited on either side.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { mergeRules } from '../src/lib/rule-merge.js'

const A = 'DOMAIN-SUFFIX,a.example,Proxy'
const B = 'DOMAIN-SUFFIX,b.example,DIRECT'
const C = 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'
const X = 'DOMAIN-SUFFIX,x.example,Proxy'
const Y = 'DOMAIN-SUFFIX,y.example,REJECT'
const B2 = 'DOMAIN-SUFFIX,b.example,Proxy'
const B3 = 'DOMAIN-SUFFIX,b.example,REJECT'

test('merged lists: each side’s changes kept, none lost', () => {
  const cases = [
    // name, base, mine, theirs, merged
    ['both started empty and each added one', [], [Y], [X], [X, Y]],
    ['nothing changed elsewhere', [A, B], [A, B, X], [A, B], [A, B, X]],
    ['nothing changed here', [A, B], [A, B], [A, X, B], [A, X, B]],
    ['both added the same row', [A], [A, X], [A, X], [A, X]],
    ['added here, removed there', [A, B, C], [A, B, C, X], [A, C], [A, C, X]],
    ['removed here, added there', [A, B, C], [A, C], [A, B, C, X], [A, C, X]],
    ['both removed the same row', [A, B, C], [A, C], [A, C], [A, C]],
    ['edited here, another row edited there', [A, B, C], [A, B2, C], [X, B, C], [X, B2, C]],
    ['edited here, rows added around it there', [A, B, C], [A, B2, C], [Y, A, B, C, X], [Y, A, B2, C, X]],
    ['moved here, a row added there', [A, B, C], [B, C, A], [A, B, C, X], [B, C, X, A]],
    ['moved there, edited here', [A, B, C], [A, B, C, X], [C, A, B], [C, A, B, X]],
    ['the same edit on both sides', [A, B], [A, B2], [A, B2], [A, B2]],
    ['a four-part rule kept as it is', [C], [C, X], [Y, C], [Y, C, X]],
  ]
  for (const [name, base, mine, theirs, merged] of cases) {
    assert.deepEqual(mergeRules(base, mine, theirs), { list: merged }, name)
  }
})

test('a row both sides changed is a conflict, and nothing is merged', () => {
  const cases = [
    // name, base, mine, theirs, rows in conflict
    ['edited differently on both sides', [A, B, C], [A, B2, C], [A, B3, C], [B]],
    ['edited here, removed there', [A, B, C], [A, B2, C], [A, C], [B]],
    ['removed here, edited there', [A, B, C], [A, C], [A, B3, C], [B]],
    ['moved here, removed there', [A, B, C], [B, C, A], [B, C], [A]],
    ['moved here, edited there', [A, B, C], [A, C, B], [A, B3, C], [B]],
  ]
  for (const [name, base, mine, theirs, conflict] of cases) {
    assert.deepEqual(mergeRules(base, mine, theirs), { conflict }, name)
  }
})

test('a merge never removes a row the owner kept', () => {
  // every row of THEIRS that the owner did not remove from BASE, and and every row the owner added, is in the result; a row only the other side removed is gone
  const lists = [[], [A], [A, B], [B, A], [A, B, C], [C, A], [A, X], [X, B, C], [A, B, C, X]]
  for (const base of lists) {
    for (const mine of lists) {
      for (const theirs of lists) {
        const r = mergeRules(base, mine, theirs)
        if (!r.list) continue
        for (const text of theirs) {
          if (base.includes(text) && !mine.includes(text)) continue
          assert.ok(r.list.includes(text), `${text} kept: ${JSON.stringify({ base, mine, theirs, r })}`)
        }
        for (const text of mine.filter((r) => !base.includes(r))) assert.ok(r.list.includes(text), `${text} added: ${JSON.stringify({ base, mine, theirs, r })}`)
      }
    }
  }
})
