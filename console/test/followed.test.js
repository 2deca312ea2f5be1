import assert from 'node:assert/strict'
import test from 'node:test'
import { accountChange } from '../src/lib/account.js'
import { installBusy } from '../src/lib/core.js'
import { Freshness } from '../src/lib/fresh.js'
import { ChoiceLine, choiceReach, OwnChoices, pingResult } from '../src/lib/nodes.js'

const rev = (n, run = '0000abcd') => ({ run, n })

test('a read older than the record shown is dropped; another daemon run or no revision is taken', () => {
  const f = new Freshness()
  const steps = [
    [rev(5), true],
    [rev(4), false],
    [rev(5), true],
    [null, true],
    [rev(9), true],
    [rev(6), false],
    [rev(1, 'ffff0000'), true],
    [rev(2, 'ffff0000'), true],
    [rev(1, 'ffff0000'), false],
  ]
  for (const [r, want] of steps) assert.equal(f.take(r), want, JSON.stringify(r))
})

test('an account changed elsewhere is told apart from the same one', () => {
  const a = { loggedIn: true, email: 'a@x' }
  const cases = [
    [a, { loggedIn: true, email: 'a@x' }, null],
    [a, { loggedIn: false, email: '' }, 'signed-out'],
    [a, { loggedIn: true, email: 'b@x' }, 'other-account'],
    [{ loggedIn: false, email: '' }, a, 'signed-in'],
    [{ loggedIn: false, email: '' }, { loggedIn: false, email: '' }, null],
    [null, a, null],
  ]
  for (const [before, after, want] of cases) assert.equal(accountChange(before, after), want)
})

test('an install refused because another one runs is told from other failures', () => {
  assert.equal(installBusy('已有核心安装任务正在进行，请稍后再试'), true)
  assert.equal(installBusy('下载失败，HTTP 404'), false)
  assert.equal(installBusy(undefined), false)
})

test('a delay test reply that names none of the members was not run', () => {
  const members = ['HK', 'JP']
  const cases = [
    [{}, null],
    [{ Other: 40 }, null],
    [null, null],
    [[], null],
    [{ HK: 40 }, { HK: 40, JP: -1 }],
    [{ HK: -1, JP: 0 }, { HK: -1, JP: -1 }],
  ]
  for (const [reply, want] of cases) {
    const got = pingResult(reply, members)
    assert.deepEqual(got && Object.fromEntries(got), want, JSON.stringify(reply))
  }
})

test('the page’s choices go out one at a time in the order clicked, whatever their group', () => {
  const groups = [
    { name: 'GLOBAL', type: 'Selector', now: 'Proxy', all: ['Proxy', 'Streaming', 'HK', 'JP', 'SG'] },
    { name: 'Proxy', type: 'Selector', now: 'HK', all: ['Streaming', 'HK', 'JP', 'SG'] },
    { name: 'Streaming', type: 'Selector', now: 'HK', all: ['HK', 'SG'] },
    { name: 'Games', type: 'Selector', now: 'JP', all: ['JP', 'SG'] },
  ]
  // the router's own groups: Proxy and an automatic group holding every node
  const plain = [
    { name: 'GLOBAL', type: 'Selector', now: 'Proxy', all: ['Proxy', 'Auto', 'HK', 'JP', 'SG'] },
    { name: 'Proxy', type: 'Selector', now: 'Auto', all: ['Auto', 'HK', 'JP', 'SG'] },
    { name: 'Auto', type: 'URLTest', now: 'HK', all: ['HK', 'JP', 'SG'] },
  ]
  // what a choice sets, as the router spreads it
  assert.deepEqual(Object.fromEntries(choiceReach(groups, 'Streaming', 'SG')), {
    Streaming: 'SG',
    Proxy: 'Streaming',
    Games: 'SG',
    GLOBAL: 'SG',
  })
  assert.deepEqual(Object.fromEntries(choiceReach(groups, 'Proxy', 'JP')), { Proxy: 'JP', Games: 'JP', GLOBAL: 'JP' })
  // each row: clicks, then what goes out (the first at once, the rest as answers come)
  const cases = [
    [[['Streaming', 'SG'], ['Streaming', 'HK'], ['Proxy', 'JP']], ['Streaming SG', 'Streaming HK', 'Proxy JP']],
    // repeated clicks on one node send it once; SG sets Streaming, which JP does not undo
    [[['Proxy', 'JP'], ['Proxy', 'SG'], ['Proxy', 'SG'], ['Proxy', 'JP'], ['Proxy', 'JP']], ['Proxy JP', 'Proxy SG', 'Proxy JP']],
    [[['Proxy', 'JP'], ['Proxy', 'SG'], ['Proxy', 'SG'], ['Proxy', 'JP'], ['Proxy', 'JP']], ['Proxy JP'], plain],
    [[['Proxy', 'JP'], ['Proxy', 'SG'], ['Proxy', 'HK'], ['Proxy', 'SG']], ['Proxy JP', 'Proxy SG'], plain],
    [[['Proxy', 'JP'], ['Streaming', 'HK'], ['Proxy', 'JP']], ['Proxy JP', 'Streaming HK', 'Proxy JP']],
    [[['Games', 'JP'], ['Games', 'SG'], ['Streaming', 'SG'], ['Games', 'JP']], ['Games JP', 'Streaming SG', 'Games JP']],
    // Proxy SG sets every group Games JP sets: it takes its place
    [[['Streaming', 'SG'], ['Games', 'JP'], ['Proxy', 'SG'], ['Streaming', 'HK']], ['Streaming SG', 'Proxy SG', 'Streaming HK']],
  ]
  for (const [clicks, want, table = groups] of cases) {
    const line = new ChoiceLine()
    const asked = clicks.map(([g, m]) => line.ask({ group: g, member: m, reach: choiceReach(table, g, m) }))
    assert.equal(asked[0], 'send')
    assert.ok(asked.slice(1).every((a) => a !== 'send'), 'one on its way at a time')
    const out = [`${line.sending.group} ${line.sending.member}`]
    for (let next = line.done(); next !== null; next = line.done()) out.push(`${next.group} ${next.member}`)
    assert.deepEqual(out, want, JSON.stringify(clicks))
    assert.equal(line.busy(), false)
  }
})

test('the owner’s latest choice of a group is the last one waiting for it', () => {
  const groups = [{ name: 'Proxy', type: 'Selector', now: 'HK', all: ['HK', 'JP', 'SG'] }, { name: 'Games', type: 'Selector', now: 'JP', all: ['JP', 'SG'] }]
  const line = new ChoiceLine()
  const choice = (g, m) => ({ group: g, member: m, reach: choiceReach(groups, g, m) })
  const first = choice('Proxy', 'JP')
  line.ask(first)
  assert.equal(line.later(first), false)
  line.ask(choice('Games', 'SG'))
  assert.equal(line.later(first), false, 'another group waits')
  line.ask(choice('Proxy', 'SG'))
  assert.equal(line.later(first), true, 'a later choice of Proxy waits')
})

test('what the page’s own choices explain: until they land, even past another change; not once withdrawn', () => {
  const shown = new Map([['Proxy', 'HK'], ['Games', 'SG']])
  const cases = [
    // name, reads of Games and Proxy one after another, the page's choice withdrawn before them, what each read explains
    ['the choice lands after a change elsewhere showed first', [{ Proxy: 'SG' }, { Proxy: 'JP' }, { Proxy: 'SG' }], false, [false, true, false]],
    ['on the way: the value before it, then the choice', [{ Proxy: 'HK' }, { Proxy: 'JP' }, { Proxy: 'HK' }], false, [true, true, false]],
    ['withdrawn: the router did not take it', [{ Proxy: 'JP' }], true, [false]],
  ]
  for (const [name, reads, withdrawn, want] of cases) {
    const own = new OwnChoices()
    const reach = new Map([['Games', 'JP'], ['Proxy', 'JP']])
    own.claim(reach, shown)
    if (withdrawn) own.withdraw(reach)
    const got = reads.map(({ Proxy }) => {
      const explained = own.explains('Proxy', Proxy)
      own.seen([{ name: 'Proxy', now: Proxy }])
      return explained
    })
    assert.deepEqual(got, want, name)
  }
})
