// The two pop-ups take turns: the one asked for first shows, one asked for
// meanwhile waits until it is closed (after the first sign-in without a
// core both come at once).

import { computed, reactive, watch } from 'vue'
import { state } from './state.js'

const asked = reactive([])

function follow(name, shown) {
  watch(
    shown,
    (on) => {
      const at = asked.indexOf(name)
      if (at >= 0) asked.splice(at, 1)
      if (on) asked.push(name)
    },
    { immediate: true, flush: 'sync' },
  )
}

follow('coreMissing', () => state.coreMissingShown)
follow('notice', () => state.noticeShown)

/** The pop-up whose turn it is: "coreMissing", "notice" or null. */
export const modalOnTop = computed(() => asked[0] ?? null)
