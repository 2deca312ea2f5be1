import assert from 'node:assert/strict'
import test from 'node:test'
import {
  acceptableToken,
  addressWithoutToken,
  planRequest,
  queryToken,
  startToken,
  TOKEN_KEY,
  trustedSender,
} from '../src/lib/api-rules.js'

function memoryStore(initial = {}) {
  const data = new Map(Object.entries(initial))
  return { data, get: (k) => (data.has(k) ? data.get(k) : null), set: (k, v) => data.set(k, String(v)) }
}

test('token from the query is kept for the session; else the stored one', () => {
  const store = memoryStore({ [TOKEN_KEY]: 'old' })
  assert.equal(startToken('?token=abc&dark=1', store), 'abc')
  assert.equal(store.data.get(TOKEN_KEY), 'abc')
  assert.equal(startToken('?dark=1', store), 'abc', 'a reload without the parameter')
  assert.equal(startToken('?token=', memoryStore({ [TOKEN_KEY]: 'kept' })), 'kept')
  assert.equal(startToken('', memoryStore()), '', 'a new tab without the parameter')
  assert.equal(queryToken('?token=a%2Bb+c'), 'a+b c')
})

test('the token leaves the address, the rest of it stays', () => {
  const cases = [
    ['http://r:19090/?token=T', '/'],
    ['http://r:19090/?token=T&dark=1#x', '/?dark=1#x'],
    ['http://r/zarn-helper?bg=%23000&token=T', '/zarn-helper?bg=%23000'],
    ['http://r/?token=', '/'],
    ['http://r/?token=a&token=b', '/'],
    ['http://r/?dark=1', null],
    ['http://r/#token=T', null],
  ]
  for (const [href, want] of cases) assert.equal(addressWithoutToken(href), want, href)
})

test('tokens from another window: visible ASCII, 1 to 512 bytes', () => {
  const good = ['a', 'Tok3n-_.~!', 'x'.repeat(512), '!~']
  const bad = ['', ' a', 'a b', 'x'.repeat(513), 'tök', 'a\n', '\u0000', 42, null, undefined, ['a'], { t: 'a' }]
  for (const t of good) assert.equal(acceptableToken(t), true, JSON.stringify(t))
  for (const t of bad) assert.equal(acceptableToken(t), false, String(t))
})

test('only the embedding or opening window is heard', () => {
  const parent = { name: 'parent' }
  const opener = { name: 'opener' }
  const sibling = { name: 'sibling' }
  const framed = { parent, opener: null }
  framed.self = framed
  const opened = { opener }
  opened.parent = opened
  const alone = { opener: null }
  alone.parent = alone
  assert.equal(trustedSender(parent, framed), true)
  assert.equal(trustedSender(sibling, framed), false)
  assert.equal(trustedSender(framed, framed), false)
  assert.equal(trustedSender(opener, opened), true)
  assert.equal(trustedSender(opened, opened), false, 'a window that is not framed is not its own parent')
  assert.equal(trustedSender(alone, alone), false)
  assert.equal(trustedSender(null, alone), false)
  assert.equal(trustedSender(null, { parent: null, opener: null }), false)
})

test('requests: token to the own origin only, prefix under the router path', () => {
  const cases = [
    // address, page, token, has Authorization, → address, authorization
    ['/api/status', 'http://r:19090/', 'T', false, '/api/status', 'Bearer T'],
    ['/api/status', 'http://r/zarn-helper/', 'T', false, '/zarn-helper/api/status', 'Bearer T'],
    ['/api/status', 'http://r/zarn-helper', 'T', false, '/zarn-helper/api/status', 'Bearer T'],
    ['/api/core/check-update?mirror=a%2Fb', 'http://r/zarn-helper?x=1', 'T', false, '/zarn-helper/api/core/check-update?mirror=a%2Fb', 'Bearer T'],
    ['/api/status', 'http://r/other/zarn-helper', 'T', false, '/api/status', 'Bearer T'],
    ['/api/status', 'http://r:19090/', '', false, '/api/status', null],
    ['/api/status', 'http://r:19090/', 'T', true, '/api/status', null],
    ['api/status', 'http://r/zarn-helper/', 'T', false, 'api/status', 'Bearer T'],
    ['/user/notice/fetch', 'http://r/zarn-helper/', 'T', false, '/user/notice/fetch', 'Bearer T'],
    ['http://evil.example/api/steal', 'http://r:19090/', 'T', false, 'http://evil.example/api/steal', null],
    ['//evil.example/api/x', 'http://r:19090/', 'T', false, '//evil.example/api/x', null],
    ['http://r:19090/api/status', 'http://r:19090/', 'T', false, 'http://r:19090/api/status', 'Bearer T'],
    ['https://r:19090/api/status', 'http://r:19090/', 'T', false, 'https://r:19090/api/status', null],
    ['/favicon.svg', 'http://r/zarn-helper/', 'T', false, '/favicon.svg', null],
    ['/apis/x', 'http://r/', 'T', false, '/apis/x', null],
  ]
  for (const [address, pageHref, token, hasAuthorization, wantAddress, wantAuth] of cases) {
    const got = planRequest(address, { token, pageHref, hasAuthorization })
    assert.deepEqual(got, { address: wantAddress, authorization: wantAuth }, `${address} from ${pageHref}`)
  }
})
