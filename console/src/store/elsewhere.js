// Changes made on another page or device: every reply carries the router's
// record revision, and the page's polls (metrics, status) keep it moving.
// When a reply carries a revision newer than any before, what the page
// shows of the router (account and core, group choices, geo files, an
// install under way) is read again; the reads name a change that was not
// the page's own where the owner could be surprised.

import { onNewRevision } from '../lib/revision.js'
import { followInstall } from './core.js'
import { geoRead, loadGeo } from './geo.js'
import { daemonRestarted, loadGroups } from './groups.js'
import { loadStatus } from './session.js'
import { state } from './state.js'

let reading = false
let again = false

async function readShown() {
  if (!state.booted || state.tokenRefused) return
  await loadStatus(false)
  if (state.loggedIn && state.groups.length > 0) await loadGroups({ named: true })
  if (geoRead()) await loadGeo()
  followInstall()
}

// One read at a time; a revision that moves meanwhile reads once more after it.
async function reread() {
  if (reading) {
    again = true
    return
  }
  reading = true
  try {
    do {
      again = false
      await readShown()
    } while (again)
  } finally {
    reading = false
  }
}

/** Starts following the router's revision (once, at page start). */
export function followChangesElsewhere() {
  onNewRevision((rev, before) => {
    // the first revision the page sees is what it reads at start
    if (before === null) return
    // a new run: the router's daemon started again, and what it made of
    // its records at start (the boot rule, the choices put back) is its own
    if (rev.run !== before.run) daemonRestarted()
    reread()
  })
}
