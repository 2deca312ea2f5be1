// One record's newest revision the page has shown: a read's reply carries
// the router's revision when the read began (X-Zarn-Revision), so a reply
// older than what the page shows came from before a change it has seen.

import { isNewer, isOlder } from './revision.js'

export class Freshness {
  constructor() {
    this.shown = null
  }

  /** Whether a reply with revision REV may replace what shows; takes it when so. */
  take(rev) {
    if (isOlder(rev, this.shown)) return false
    if (isNewer(rev, this.shown)) this.shown = rev
    return true
  }
}
