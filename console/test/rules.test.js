import assert from 'node:assert/strict'
import test from 'node:test'
import { parseRule, parseRules, refusedRow, ruleText, rowsChanged, rowsNotIn, rowsOf, rulesToSave } from '../src/lib/rules.js'

test('rule texts as rows', () => {
  const cases = [
    ['DOMAIN-SUFFIX,google.com,Proxy', { type: 'DOMAIN-SUFFIX', payload: 'google.com', policy: 'Proxy' }],
    // the core's options after the policy stay options
    ['IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', { type: 'IP-CIDR', payload: '192.168.0.0/16', policy: 'DIRECT', options: ['no-resolve'] }],
    ['SRC-IP-CIDR,10.0.0.0/8,REJECT,no-resolve,src', { type: 'SRC-IP-CIDR', payload: '10.0.0.0/8', policy: 'REJECT', options: ['no-resolve', 'src'] }],
    // an unknown last part is the policy, the parts before it the payload
    ['DOMAIN,a,b,Proxy', { type: 'DOMAIN', payload: 'a,b', policy: 'Proxy' }],
    // with nothing but it after the payload, the word is the policy the rule names
    ['IP-CIDR,10.0.0.0/8,no-resolve', { type: 'IP-CIDR', payload: '10.0.0.0/8', policy: 'no-resolve' }],
    // types whose payload holds commas take no options: their last part is the target
    ['AND,((NETWORK,UDP),(DST-PORT,443)),REJECT', { type: 'AND', payload: '((NETWORK,UDP),(DST-PORT,443))', policy: 'REJECT' }],
    ['DOMAIN-REGEX,^a,b$,src', { type: 'DOMAIN-REGEX', payload: '^a,b$', policy: 'src' }],
    ['MATCH,DIRECT', { type: 'MATCH', payload: '', policy: 'DIRECT' }],
    // the core reads a type in any case, spaces around it aside: the row keeps how it was written
    ['match,DIRECT', { type: 'MATCH', payload: '', policy: 'DIRECT', typeWritten: 'match' }],
    [' Match ,Proxy', { type: 'MATCH', payload: '', policy: 'Proxy', typeWritten: ' Match ' }],
    ['ip-cidr,10.0.0.0/8,DIRECT,no-resolve', { type: 'IP-CIDR', payload: '10.0.0.0/8', policy: 'DIRECT', options: ['no-resolve'], typeWritten: 'ip-cidr' }],
    ['and,((network,udp),(dst-port,443)),REJECT,src', { type: 'AND', payload: '((network,udp),(dst-port,443)),REJECT', policy: 'src', typeWritten: 'and' }],
    ['GeoIP,cn,DIRECT', { type: 'GEOIP', payload: 'cn', policy: 'DIRECT', typeWritten: 'GeoIP' }],
    ['GEOIP', { type: 'GEOIP', payload: '', policy: 'Proxy' }],
    [',x,REJECT', { type: 'DOMAIN-SUFFIX', payload: 'x', policy: 'REJECT' }],
    ['', { type: 'DOMAIN-SUFFIX', payload: '', policy: 'Proxy' }],
  ]
  for (const [text, want] of cases) assert.deepEqual(parseRule(text, 'DOMAIN-SUFFIX', 'Proxy'), want, text)
})

test('an unedited rule is written back unchanged', () => {
  const texts = ['IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', 'IP-CIDR,1.1.1.1/32,DIRECT, no-resolve,src', 'DOMAIN,a,b,c,d', 'MATCH,Proxy', 'GEOIP,CN,DIRECT']
  const otherwise = ['match,DIRECT', ' MATCH,DIRECT', 'Match,Proxy', 'domain-suffix,a.example,Proxy', 'ip-cidr,10.0.0.0/8,DIRECT,no-resolve', 'not,((domain,a.example)),REJECT']
  for (const text of [...texts, ...otherwise]) {
    assert.equal(ruleText(parseRule(text, 'GEOIP', 'DIRECT')), text)
  }
})

test('a type written otherwise than the core reads it: written as the row now says once edited', () => {
  const row = parseRule('match,DIRECT', 'GEOIP', 'DIRECT')
  row.policy = 'Proxy'
  assert.equal(ruleText(row), 'match,Proxy', 'another policy: the type as written')
  row.type = 'GEOIP'
  row.payload = 'CN'
  assert.equal(ruleText(row), 'GEOIP,CN,Proxy', 'another type: as chosen')
  row.type = 'MATCH'
  assert.equal(ruleText(row), 'match,Proxy', 'chosen back: as it was')
})

test('a policy chosen on a row with options keeps them after it', () => {
  const row = parseRule('IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', 'DOMAIN-SUFFIX', 'Proxy')
  row.policy = 'Proxy'
  assert.equal(ruleText(row), 'IP-CIDR,192.168.0.0/16,Proxy,no-resolve')
  row.policy = 'DIRECT'
  assert.equal(ruleText(row), 'IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', 'chosen back: as it was')
  row.type = 'MATCH'
  assert.equal(ruleText(row), 'MATCH,DIRECT')
})

test('saving drops rows without a payload except MATCH', () => {
  const rows = [
    { type: 'DOMAIN-SUFFIX', payload: '', policy: 'Proxy' },
    { type: 'MATCH', payload: '', policy: 'DIRECT' },
    { type: 'GEOIP', payload: 'CN', policy: 'DIRECT' },
  ]
  assert.deepEqual(rulesToSave(rows), ['MATCH,DIRECT', 'GEOIP,CN,DIRECT'])
})

test('a settings value that is not a list gives no rows', () => {
  for (const v of [null, undefined, 'GEOIP,CN,DIRECT', { 0: 'x' }]) assert.deepEqual(parseRules(v, 'GEOIP', 'DIRECT'), [])
  assert.equal(parseRules(['GEOIP,CN,DIRECT', 5, null], 'GEOIP', 'DIRECT').length, 1)
})

test('rows the daemon’s list lacks, and whether saving the rows would change the list', () => {
  const list = ['DOMAIN-SUFFIX,a.example,Proxy', 'GEOIP,CN,DIRECT', 'DOMAIN-SUFFIX,a.example,Proxy']
  const row = (text) => parseRule(text, 'DOMAIN-SUFFIX', 'Proxy')
  const cases = [
    // rows, lacking per row, changed
    [rowsOf('prepend', list), [false, false, false], false],
    // a list text counts once: the third copy is new
    [[...rowsOf('prepend', list), row('DOMAIN-SUFFIX,a.example,Proxy')], [false, false, false, true], true],
    [[row('GEOIP,CN,DIRECT'), row('DOMAIN-SUFFIX,a.example,Proxy'), row('DOMAIN-SUFFIX,a.example,Proxy')], [false, false, false], true],
    [[row('DOMAIN-SUFFIX,b.example,Proxy')], [true], true],
    // a row added but not filled in saves nothing
    [[...rowsOf('prepend', list), { type: 'DOMAIN-SUFFIX', payload: '', policy: 'Proxy' }], [false, false, false, true], false],
    [[], [], true],
  ]
  for (const [rows, lacking, changed] of cases) {
    assert.deepEqual(rowsNotIn(rows, list), lacking, JSON.stringify(rows))
    assert.equal(rowsChanged('prepend', rows, list), changed, JSON.stringify(rows))
  }
  assert.deepEqual(rowsNotIn([row('MATCH,DIRECT')], null), [true], 'no list: every row is new')
  // a MATCH row written in lower case is the router's own row, saved back as it is
  const tail = ['GEOIP,CN,DIRECT', 'match,DIRECT']
  assert.deepEqual(rowsNotIn(rowsOf('append', tail), tail), [false, false])
  assert.equal(rowsChanged('append', rowsOf('append', tail), tail), false)
  assert.deepEqual(rulesToSave(rowsOf('append', tail)), tail)
  assert.equal(rowsChanged('append', [], undefined), false)
})

test('the row a refusal names, counting the rules saved', () => {
  const rows = {
    prepend: [
      { type: 'DOMAIN-SUFFIX', payload: 'a.example', policy: 'Proxy' },
      { type: 'DOMAIN-SUFFIX', payload: '', policy: 'Proxy' }, // saves nothing
      { type: 'IP-CIDR', payload: '10.0.0.0/8', policy: 'HK' },
    ],
    append: [{ type: 'MATCH', payload: '', policy: 'Nowhere' }],
  }
  const cases = [
    ['设置未保存：前置规则第 2 条 "IP-CIDR,10.0.0.0/8,HK" 核心无法加载：目标 HK 不是订阅中的节点或策略组', { kind: 'prepend', index: 2 }],
    ['设置未保存：后置规则第 1 条 "MATCH,Nowhere" 核心无法加载', { kind: 'append', index: 0 }],
    ['Failed to deserialize the JSON body into the target type: prepend_rules[0]: 规则含有换行', { kind: 'prepend', index: 0 }],
    ['设置未保存：前置规则第 3 条 "x" 核心无法加载', null],
    ['设置未保存：局域网代理端口 7892 已被核心自身的监听占用', null],
    ['', null],
  ]
  for (const [message, want] of cases) assert.deepEqual(refusedRow(message, rows), want, message)
})
