// v-long-press="fn": on a touch screen, a finger held still on the element
// calls fn, and the click the browser sends when the finger lifts does not
// reach the element's own click handler (lib/press.js tells the two apart).

import { longPress } from './lib/press.js'

export const vLongPress = {
  mounted(el, binding) {
    const self = { onLong: binding.value }
    const press = longPress(() => self.onLong())
    const on = {
      pointerdown: press.down,
      pointermove: press.move,
      pointerup: press.up,
      pointercancel: press.up,
      pointerleave: press.up,
      contextmenu: press.menu,
    }
    // runs before the element's own click handler
    self.click = (event) => {
      if (!press.swallow()) return
      event.stopImmediatePropagation()
      event.preventDefault()
    }
    self.on = on
    for (const [name, fn] of Object.entries(on)) el.addEventListener(name, fn)
    el.addEventListener('click', self.click, true)
    el._longPress = self
  },
  updated(el, binding) {
    el._longPress.onLong = binding.value
  },
  unmounted(el) {
    const self = el._longPress
    for (const [name, fn] of Object.entries(self.on)) el.removeEventListener(name, fn)
    el.removeEventListener('click', self.click, true)
    delete el._longPress
  },
}
