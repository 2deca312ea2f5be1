import assert from 'node:assert/strict'
import test from 'node:test'
import { longPress } from '../src/lib/press.js'

// Timers the test moves by hand.
function clock() {
  let now = 0
  let next = 1
  const due = new Map()
  return {
    setTimeout(fn, ms) {
      due.set(next, { at: now + ms, fn })
      return next++
    },
    clearTimeout(id) {
      due.delete(id)
    },
    advance(ms) {
      now += ms
      for (const [id, t] of [...due]) {
        if (t.at <= now) {
          due.delete(id)
          t.fn()
        }
      }
    },
  }
}

const at = (x, y, pointerType = 'touch') => ({ clientX: x, clientY: y, pointerType })

test('presses: what calls back and which click is swallowed', () => {
  // [what happens, calls back, swallows the click]
  const cases = [
    ['held 500 ms', (p, c) => { p.down(at(0, 0)); c.advance(500); p.up() }, 1, true],
    ['lifted at 499 ms', (p, c) => { p.down(at(0, 0)); c.advance(499); p.up(); c.advance(100) }, 0, false],
    ['drifted 11 px', (p, c) => { p.down(at(0, 0)); p.move(at(11, 0)); c.advance(600) }, 0, false],
    ['drifted 6+6 px (within 10)', (p, c) => { p.down(at(0, 0)); p.move(at(6, 6)); c.advance(600) }, 1, true],
    ['a mouse held down', (p, c) => { p.down(at(0, 0, 'mouse')); c.advance(800) }, 0, false],
    ['a pen held down', (p, c) => { p.down(at(0, 0, 'pen')); c.advance(500) }, 1, true],
  ]
  for (const [name, run, calls, swallowed] of cases) {
    const c = clock()
    let n = 0
    const p = longPress(() => n++, c)
    run(p, c)
    assert.equal(n, calls, name)
    assert.equal(p.swallow(), swallowed, name)
    assert.equal(p.swallow(), false, `${name}: only the one click`)
  }
})

test('a tap after a long press is a tap again', () => {
  const c = clock()
  let n = 0
  const p = longPress(() => n++, c)
  p.down(at(0, 0))
  c.advance(500)
  p.down(at(0, 0))
  p.up()
  assert.equal(p.swallow(), false)
  assert.equal(n, 1)
})

test('the browser menu is held back only while a press is held or has fired', () => {
  const c = clock()
  const p = longPress(() => {}, c)
  let prevented = 0
  const ev = { preventDefault: () => prevented++ }
  p.menu(ev)
  assert.equal(prevented, 0, 'a right click')
  p.down(at(0, 0))
  p.menu(ev)
  c.advance(500)
  p.menu(ev)
  assert.equal(prevented, 2)
})
