// What the router's records say beyond what the page shows elsewhere: a
// change made on another page or device, named where it shows until the
// owner acts again, and the figures of the status the follow-ups read.

import { reactive } from 'vue'

export const notes = reactive({
  /** the account changed elsewhere (signed out, another account), '' for none */
  account: '',
  /** a group's choice changed elsewhere, '' for none */
  choice: '',
})

export const router = reactive({
  /** the status said the managed core is running */
  coreRunning: false,
  /** the account's last subscription refresh (decimal Unix seconds) or null */
  lastSubscribe: null,
})
