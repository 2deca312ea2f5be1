// The two pop-ups take turns instead of lying on top of each other.
import assert from 'node:assert/strict'
import test from 'node:test'

const { state } = await import('../src/store/state.js')
const { modalOnTop } = await import('../src/store/modals.js')

test('the pop-up asked for first shows; the other waits until it is closed', () => {
  const cases = [
    // steps: [flag, value], then the pop-up expected on top
    [[['coreMissingShown', true], ['noticeShown', true]], ['coreMissing', 'coreMissing']],
    [[['noticeShown', true], ['coreMissingShown', true]], ['notice', 'notice']],
  ]
  for (const [steps, [afterFirst, afterBoth]] of cases) {
    state.coreMissingShown = false
    state.noticeShown = false
    assert.equal(modalOnTop.value, null)
    state[steps[0][0]] = steps[0][1]
    assert.equal(modalOnTop.value, afterFirst)
    state[steps[1][0]] = steps[1][1]
    assert.equal(modalOnTop.value, afterBoth)
    state[steps[0][0]] = false
    assert.equal(modalOnTop.value, steps[1][0] === 'noticeShown' ? 'notice' : 'coreMissing', 'the second one after the first')
    state[steps[1][0]] = false
    assert.equal(modalOnTop.value, null)
  }
})
