import assert from 'node:assert/strict'
import test from 'node:test'
import {
  availableCount,
  currentGroup,
  delayFrom,
  groupBadge,
  markSwitched,
  realMembers,
  visibleGroups,
  visibleMembers,
} from '../src/lib/nodes.js'

const GROUPS = [
  { name: 'GLOBAL', type: 'Selector', now: 'Proxy', all: ['DIRECT', 'REJECT', 'Proxy', 'Auto', 'HK', 'JP'] },
  { name: 'Auto', type: 'URLTest', now: 'HK', all: ['HK', 'JP', 'SG'] },
  { name: 'Proxy', type: 'Selector', now: 'Auto', all: ['Auto', 'HK', 'JP', 'DIRECT', ''] },
  { name: 'Streaming', type: 'Selector', now: 'US', all: ['US', 'HK', 'REJECT'] },
]
const names = (groups) => groups.map((g) => g.name)

test('visible groups by routing mode and filter', () => {
  const cases = [
    ['rule drops GLOBAL, Proxy first', { mode: 'rule' }, ['Proxy', 'Auto', 'Streaming']],
    ['direct keeps GLOBAL, Proxy first', { mode: 'direct' }, ['Proxy', 'GLOBAL', 'Auto', 'Streaming']],
    ['filter on a group name', { mode: 'rule', filter: '  STREAM ' }, ['Streaming']],
    ['filter on a member', { mode: 'rule', filter: 'sg' }, ['Auto']],
    ['filter never matches DIRECT', { mode: 'rule', filter: 'direct' }, []],
    ['global: only GLOBAL, no filter', { mode: 'global', filter: 'zzz' }, ['GLOBAL']],
  ]
  for (const [what, options, want] of cases) assert.deepEqual(names(visibleGroups(GROUPS, options)), want, what)
  assert.deepEqual(visibleGroups([], { mode: 'rule' }), [])
  const proxy = visibleGroups(GROUPS, { mode: 'rule' })[0]
  assert.deepEqual(proxy.all, ['Auto', 'HK', 'JP'], 'members lose "", DIRECT and REJECT')
  assert.deepEqual(GROUPS[2].all, ['Auto', 'HK', 'JP', 'DIRECT', ''], 'the daemon’s list is not changed')
})

test('global mode without a GLOBAL group from the daemon: one made up from every member once', () => {
  const groups = GROUPS.filter((g) => g.name !== 'GLOBAL')
  const [made] = visibleGroups(groups, { mode: 'global', selectedNode: '' })
  assert.deepEqual(made, { name: 'GLOBAL', type: 'Selector', now: 'HK', all: ['HK', 'JP', 'SG', 'Auto', 'US'] })
  assert.equal(visibleGroups(groups, { mode: 'global', selectedNode: 'JP' })[0].now, 'JP')
  const empty = visibleGroups([{ name: 'X', type: 'Selector', now: '', all: ['DIRECT'] }], { mode: 'global' })
  assert.deepEqual(empty[0].all, [])
  assert.equal(empty[0].now, '')
})

test('the group shown: the chosen one, else Proxy, else the first', () => {
  const visible = visibleGroups(GROUPS, { mode: 'rule' })
  const cases = [
    ['Streaming', 'rule', 'Streaming'],
    ['GLOBAL', 'rule', 'Proxy'],
    ['', 'rule', 'Proxy'],
  ]
  for (const [selected, mode, want] of cases) assert.equal(currentGroup(visible, { mode, selected }).name, want, selected)
  const noProxy = visibleGroups(GROUPS.filter((g) => g.name !== 'Proxy'), { mode: 'rule' })
  assert.equal(currentGroup(noProxy, { mode: 'rule', selected: 'gone' }).name, 'Auto')
  assert.equal(currentGroup([], { mode: 'rule', selected: '' }), null)
  assert.equal(currentGroup(visibleGroups(GROUPS, { mode: 'global' }), { mode: 'global', selected: 'Auto' }).name, 'GLOBAL')
})

test('members sorted by latency: measured first, then untested or testing, timed-out last; ties keep order', () => {
  const group = { name: 'G', now: 'a', all: ['t1', 'u1', 'm300', 'x', 'm80', 't2', 'testing', 'm300b', 'u2'] }
  const delays = new Map([
    ['t1', -1],
    ['t2', -1],
    ['m300', 300],
    ['m300b', 300],
    ['m80', 80],
    ['testing', -2],
  ])
  assert.deepEqual(visibleMembers(group, { delays, sort: 'latency' }), [
    'm80',
    'm300',
    'm300b',
    'u1',
    'x',
    'testing',
    'u2',
    't1',
    't2',
  ])
  assert.deepEqual(visibleMembers(group, { delays, sort: 'default' }), group.all)
})

test('members by name under Chinese collation', () => {
  const group = { name: 'G', now: '', all: ['香港 02', 'Japan', '日本 01', '香港 01', 'australia', '新加坡'] }
  const sorted = visibleMembers(group, { delays: new Map(), sort: 'name' })
  assert.deepEqual(sorted, [...group.all].sort(new Intl.Collator('zh-CN').compare))
  assert.ok(sorted.indexOf('香港 01') < sorted.indexOf('香港 02'))
  assert.ok(sorted.indexOf('australia') < sorted.indexOf('Japan'), 'letters ignore case')
})

test('hide time-outs keeps the current choice; the filter is case-blind', () => {
  const group = { name: 'G', now: 'HK-dead', all: ['HK-dead', 'JP-dead', 'hk-live', 'SG', 'DIRECT'] }
  const delays = new Map([
    ['HK-dead', -1],
    ['JP-dead', -1],
    ['hk-live', 90],
  ])
  assert.deepEqual(visibleMembers(group, { delays, hideTimeouts: true }), ['HK-dead', 'hk-live', 'SG'])
  assert.deepEqual(visibleMembers(group, { delays, filter: ' HK ' }), ['HK-dead', 'hk-live'])
  assert.equal(availableCount(visibleMembers(group, { delays }), delays), 1)
  assert.deepEqual(visibleMembers(null, { delays }), [])
})

test('a switch shows the member as current in its group and in every group listing it', () => {
  const groups = structuredClone(GROUPS)
  markSwitched(groups, 'Streaming', 'HK')
  const now = Object.fromEntries(groups.map((g) => [g.name, g.now]))
  assert.deepEqual(now, { GLOBAL: 'HK', Auto: 'HK', Proxy: 'HK', Streaming: 'HK' })
  markSwitched(groups, 'Auto', 'SG')
  assert.equal(groups.find((g) => g.name === 'Auto').now, 'SG')
  assert.equal(groups.find((g) => g.name === 'Proxy').now, 'HK', 'a group without SG keeps its choice')
})

test('group badges', () => {
  const t = (k) => `<${k}>`
  const cases = [
    [{ name: 'GLOBAL', type: 'URLTest' }, '<nodes.globalBadge>'],
    [{ name: 'a', type: 'URLTest' }, '<nodes.typeAuto>'],
    [{ name: 'a', type: 'url-test' }, '<nodes.typeAuto>'],
    [{ name: 'a', type: 'Fallback' }, '<nodes.typeFallback>'],
    [{ name: 'a', type: 'Selector' }, '<nodes.typeSelect>'],
    [{ name: 'a', type: 'LoadBalance' }, 'LOADBALANCE'],
    [{ name: 'a', type: '' }, 'SELECT'],
    [{ name: 'a' }, 'SELECT'],
  ]
  for (const [group, want] of cases) assert.equal(groupBadge(group, t), want, JSON.stringify(group))
})

test('delay answers and real members', () => {
  const cases = [
    [120, 120],
    [0, -1],
    [-1, -1],
    ['120', -1],
    [undefined, -1],
    [null, -1],
  ]
  for (const [v, want] of cases) assert.equal(delayFrom(v), want, String(v))
  assert.deepEqual(realMembers(['a', '', 'DIRECT', 'REJECT', 7, null, 'b']), ['a', 'b'])
  assert.deepEqual(realMembers(undefined), [])
})
