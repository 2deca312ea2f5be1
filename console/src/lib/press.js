// A long press on a touch screen, told apart from a tap: a finger held
// still for half a second calls back, and the click the browser sends when
// the finger lifts is then swallowed. A mouse never makes a long press
// (hovering shows the title instead).

const HOLD_MS = 500
// How far a finger may drift (CSS pixels) and still be held still.
const SLOP_PX = 10

/**
 * Handlers for one element's pointer events. ON_LONG runs once per long
 * press; TIMERS (setTimeout and clearTimeout) are the page's unless a test
 * passes its own.
 */
export function longPress(onLong, timers = globalThis) {
  let timer = 0
  let start = null
  let fired = false
  const cancel = () => {
    timers.clearTimeout(timer)
    start = null
  }
  return {
    down(event) {
      cancel()
      fired = false
      if (event.pointerType === 'mouse') return
      start = { x: event.clientX, y: event.clientY }
      timer = timers.setTimeout(() => {
        start = null
        fired = true
        onLong()
      }, HOLD_MS)
    },
    move(event) {
      if (start && Math.hypot(event.clientX - start.x, event.clientY - start.y) > SLOP_PX) cancel()
    },
    up: cancel,
    /** Whether the click now arriving ends a long press (and must do nothing). */
    swallow() {
      const was = fired
      fired = false
      return was
    },
    /** The browser's own menu on a long press would cover what it showed. */
    menu(event) {
      if (fired || start) event.preventDefault()
    },
  }
}
