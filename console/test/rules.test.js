import assert from 'node:assert/strict'
import test from 'node:test'
import { parseRule, parseRules, ruleText, rulesToSave } from '../src/lib/rules.js'

test('rule texts as rows', () => {
  const cases = [
    ['DOMAIN-SUFFIX,google.com,Proxy', { type: 'DOMAIN-SUFFIX', payload: 'google.com', policy: 'Proxy' }],
    ['IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', { type: 'IP-CIDR', payload: '192.168.0.0/16,DIRECT', policy: 'no-resolve' }],
    ['MATCH,DIRECT', { type: 'MATCH', payload: '', policy: 'DIRECT' }],
    ['GEOIP', { type: 'GEOIP', payload: '', policy: 'Proxy' }],
    [',x,REJECT', { type: 'DOMAIN-SUFFIX', payload: 'x', policy: 'REJECT' }],
    ['', { type: 'DOMAIN-SUFFIX', payload: '', policy: 'Proxy' }],
  ]
  for (const [text, want] of cases) assert.deepEqual(parseRule(text, 'DOMAIN-SUFFIX', 'Proxy'), want, text)
})

test('an unedited rule is written back unchanged', () => {
  for (const text of ['IP-CIDR,192.168.0.0/16,DIRECT,no-resolve', 'DOMAIN,a,b,c,d', 'MATCH,Proxy', 'GEOIP,CN,DIRECT']) {
    assert.equal(ruleText(parseRule(text, 'GEOIP', 'DIRECT')), text)
  }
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
