import assert from 'node:assert/strict'
import test from 'node:test'
import {
  chainText,
  exitChain,
  exitChoices,
  headGroup,
  nodeForNodeMode,
  SERVICE_GROUPS,
  SERVICE_IDS,
  shortCode,
  statusClass,
  statusText,
  summary,
} from '../src/lib/unlock.js'

const g = (name, now, all = []) => ({ name, type: 'Selector', now, all })

test('thirteen services in four groups, in the probe route’s order', () => {
  assert.deepEqual(SERVICE_IDS, [
    'google', 'github', 'youtube', 'chatgpt', 'claude', 'gemini', 'netflix',
    'disney-plus', 'prime-video', 'spotify', 'tiktok', 'discord', 'bilibili',
  ])
  assert.deepEqual(SERVICE_GROUPS.map((x) => x.services.length), [3, 3, 4, 3])
  const codes = [['disney-plus', 'D+'], ['bilibili', 'B'], ['chatgpt', 'GPT'], ['weibo', 'WE'], ['x', 'X']]
  for (const [id, want] of codes) assert.equal(shortCode(id), want, id)
})

test('status classes, texts and the summary', () => {
  const t = (k) => `<${k}>`
  const cases = [
    [undefined, 'idle', '<unlock.idle>'],
    [{ status: 'available' }, 'ok', '<unlock.status.available>'],
    [{ status: 'coming-soon' }, 'warn', '<unlock.status.coming-soon>'],
    [{ status: 'disallowed-isp' }, 'bad', '<unlock.status.disallowed-isp>'],
    [{ status: 'timeout' }, 'mute', '<unlock.status.timeout>'],
    [{ status: 'failed' }, 'mute', '<unlock.status.failed>'],
    [{ status: 'testing' }, 'testing', '<unlock.status.testing>'],
    [{ status: 'sideways' }, 'mute', 'sideways'],
  ]
  for (const [result, cls, text] of cases) {
    assert.equal(statusClass(result), cls, JSON.stringify(result))
    assert.equal(statusText(result, t), text, JSON.stringify(result))
  }
  const results = {
    google: { status: 'available' },
    github: { status: 'available' },
    netflix: { status: 'originals-only' },
    claude: { status: 'blocked' },
    gemini: { status: 'timeout' },
    tiktok: { status: 'testing' },
    notaservice: { status: 'available' },
  }
  assert.deepEqual(summary(results), { ok: 2, warn: 1, bad: 2 })
})

test('exit chain: from the head group along each choice to a node', () => {
  const groups = [g('GLOBAL', 'Proxy'), g('Auto', 'HK'), g('Proxy', 'Auto'), g('Other', 'JP')]
  const cases = [
    ['rule mode starts at Proxy', groups, 'rule', 'Proxy → Auto → HK'],
    ['global mode starts at GLOBAL', groups, 'global', 'GLOBAL → Proxy → Auto → HK'],
    ['global mode without GLOBAL: none', groups.slice(1), 'global', ''],
    ['no Proxy: the first group not GLOBAL', [g('GLOBAL', 'X'), g('Other', 'JP')], 'rule', 'Other → JP'],
    ['a group with no choice ends the chain', [g('Proxy', '')], 'rule', 'Proxy'],
    ['a loop ends at the group seen before', [g('Proxy', 'A'), g('A', 'B'), g('B', 'A')], 'rule', 'Proxy → A → B → A'],
    ['no groups', [], 'rule', ''],
  ]
  for (const [what, list, mode, want] of cases) assert.equal(chainText(exitChain(list, mode)), want, what)
  const deep = ['Proxy', 'g1', 'g2', 'g3', 'g4', 'g5', 'g6', 'g7'].map((name, i, all) => g(name, all[i + 1] || 'node'))
  assert.deepEqual(exitChain(deep, 'rule'), ['Proxy', 'g1', 'g2', 'g3', 'g4', 'g5'], 'at most six groups')
})

test('exit-node choices: the head group’s members first, no groups, no repeats', () => {
  const groups = [
    g('Streaming', 'US', ['US', 'HK', 'DIRECT']),
    g('Proxy', 'Auto', ['Auto', 'JP', 'HK', 'REJECT', '']),
    g('Auto', 'HK', ['HK', 'SG']),
  ]
  assert.equal(headGroup(groups, 'rule').name, 'Proxy')
  assert.deepEqual(exitChoices(groups, 'rule'), ['JP', 'HK', 'US', 'SG'])
  assert.deepEqual(exitChoices([], 'rule'), [])
})

test('node mode keeps the stored node, else the chain’s end', () => {
  const choices = ['JP', 'HK', 'SG']
  const cases = [
    ['SG', ['Proxy', 'Auto', 'HK'], 'SG'],
    ['gone', ['Proxy', 'Auto', 'HK'], 'HK'],
    ['', ['Proxy', 'Auto', 'HK'], 'HK'],
    ['gone', ['Proxy', 'Elsewhere'], ''],
    ['gone', [], ''],
  ]
  for (const [stored, chain, want] of cases) assert.equal(nodeForNodeMode(stored, choices, chain), want, `${stored} ${chain}`)
  assert.equal(nodeForNodeMode('JP', [], []), 'JP', 'groups not loaded yet: the stored node stays')
})
