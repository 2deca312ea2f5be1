import assert from 'node:assert/strict'
import test from 'node:test'
import { makeStore } from '../src/lib/storage.js'

function withGlobal(name, descriptor, fn) {
  const before = Object.getOwnPropertyDescriptor(globalThis, name)
  Object.defineProperty(globalThis, name, { configurable: true, ...descriptor })
  try {
    fn()
  } finally {
    if (before) Object.defineProperty(globalThis, name, before)
    else delete globalThis[name]
  }
}

test('a store that throws behaves as if the key were absent', () => {
  const cases = {
    'access forbidden': {
      get() {
        throw new Error('SecurityError')
      },
    },
    'missing store': { value: undefined },
    'every call throws': {
      value: {
        getItem() {
          throw new Error('x')
        },
        setItem() {
          throw new Error('QuotaExceededError')
        },
      },
    },
  }
  for (const [name, descriptor] of Object.entries(cases)) {
    withGlobal('sessionStorage', descriptor, () => {
      const s = makeStore('session')
      assert.equal(s.get('k'), null, name)
      assert.equal(s.set('k', 'v'), false, name)
    })
  }
})

test('a working store keeps texts', () => {
  const data = new Map()
  const store = { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, v) }
  withGlobal('localStorage', { value: store }, () => {
    const s = makeStore('local')
    assert.equal(s.set('n', 1), true)
    assert.equal(s.get('n'), '1')
    assert.equal(s.get('other'), null)
  })
})
