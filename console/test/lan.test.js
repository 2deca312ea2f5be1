import assert from 'node:assert/strict'
import test from 'node:test'
import { lanAddress, lanHost, portFromField } from '../src/lib/lan.js'

test('the port rule: the integer part when it lies in 1024-65535, else 7893', () => {
  const cases = [
    [8080, 8080],
    ['8080', 8080],
    [1024, 1024],
    [65535, 65535],
    ['65535.9', 65535], // the daemon refuses fractions: the integer part goes out
    [8080.5, 8080],
    [80, 7893],
    ['1023', 7893],
    [65536, 7893],
    ['-8080', 7893],
    ['', 7893],
    ['   ', 7893],
    ['abc', 7893],
    ['1e4', 10000],
    ['1e400', 7893],
    [Number.NaN, 7893],
    [null, 7893],
    [undefined, 7893],
  ]
  for (const [value, want] of cases) assert.equal(portFromField(value), want, `${JSON.stringify(value)}`)
})

test('the address LAN devices are given', () => {
  for (const local of ['localhost', '127.0.0.1', '', undefined]) assert.equal(lanHost(local), '192.168.1.1', String(local))
  assert.equal(lanHost('10.0.0.1'), '10.0.0.1')
  assert.equal(lanHost('router.lan'), 'router.lan')
  assert.equal(lanAddress('10.0.0.1', 8080), '10.0.0.1:8080')
  assert.equal(lanAddress('192.168.1.1', ''), '192.168.1.1:7893')
})
