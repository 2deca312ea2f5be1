// Browser storage that never throws: a store that is missing, full or
// forbidden behaves as if the key were absent.

function storeOf(kind) {
  try {
    return kind === 'local' ? globalThis.localStorage : globalThis.sessionStorage
  } catch {
    return undefined
  }
}

export function makeStore(kind) {
  return {
    get(key) {
      try {
        return storeOf(kind)?.getItem(key) ?? null
      } catch {
        return null
      }
    },
    /** Reports whether the value was written. */
    set(key, value) {
      try {
        const s = storeOf(kind)
        if (!s) return false
        s.setItem(key, String(value))
        return true
      } catch {
        return false
      }
    },
  }
}

export const session = makeStore('session')
export const local = makeStore('local')
