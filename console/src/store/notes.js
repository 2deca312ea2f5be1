// What the router's records say beyond what the page shows elsewhere: a
// change made on another page or device, or a restart of the router's
// helper, named where it shows until the owner acts again, and the figures
// of the status the follow-ups read.

import { reactive } from 'vue'

/**
 * A note is {key, params}: a locale key and its values, so that it follows
 * a change of language; null for none.
 */
export const notes = reactive({
  /** the account changed elsewhere (signed out, another account) */
  account: null,
  /** a group's choice changed elsewhere, or by the router itself */
  choice: null,
  /**
   * the router's helper started again while a write of the page's was on
   * its way (store/writes.js), with the time the page learnt of it
   */
  restart: null,
})

/** A note of KEY with PARAMS. */
export const note = (key, params = {}) => ({ key, params })

export const router = reactive({
  /** the status said the managed core is running */
  coreRunning: false,
})
