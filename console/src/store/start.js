// Page start: what runs once the application is mounted, in order, and
// what runs again when the embedding window sends a token later.

import { watch } from 'vue'
import { onTokenEvents } from '../api.js'
import { pause } from '../lib/pause.js'
import { retrier } from '../lib/retry.js'
import { followInstall } from './core.js'
import { followingStart, followProxyStart } from './follow.js'
import { loadGroups } from './groups.js'
import { switchedElsewhere } from '../lib/follow.js'
import { onNewRevision } from '../lib/revision.js'
import { retryWaitingSave } from './save.js'
import { checkCoreMissing, loadNotice, loadStatus, startMetrics, stopMetrics } from './session.js'
import { hasUnsaved, knownRecord, loadSettings, mayBeNewer, ownSwitch, readNewer, sendingField } from './settings.js'
import { state } from './state.js'
import { setUpTheme, t, toast } from './ui.js'

// Once the status said whether the owner is signed in: the page shows the
// login card or the dashboard, and takes up the work that may have begun
// before it was opened (a core install, a core start).
function statusRead() {
  state.booted = true
  state.statusFailures = 0
  if (state.loggedIn) {
    checkCoreMissing(false)
    loadNotice()
    startMetrics()
  }
  followInstall()
  followProxyStart()
}

async function readStatus() {
  if (await loadStatus(false)) {
    statusRead()
    return true
  }
  state.statusFailures++
  return false
}

// Until the first status read works the page says it is connecting and
// reads again after 2, 4, 8 … 30 s; not while the daemon refuses the token.
const statusAgain = retrier(readStatus, {
  wait: pause,
  stopped: () => state.booted || state.tokenRefused,
})

/**
 * Reads what the page shows of the router: the settings and the status side
 * by side, so a slow or lost settings read never holds the dashboard back
 * (its views say the settings are unread until they are).
 */
async function readRouter() {
  const settings = loadSettings()
  if (!(await readStatus()) && !state.booted) statusAgain()
  await settings
}

// Back in view: the router's record may have changed meanwhile (another
// page, a failed start), and a start may be under way.
async function backInView() {
  if (document.visibilityState !== 'visible' || !state.booted || state.tokenRefused) return
  loadSettings()
  if (await loadStatus(false)) followProxyStart()
}

// Leaving or reloading the page while a change is not saved asks first.
function beforeLeaving(event) {
  if (!hasUnsaved()) return
  event.preventDefault()
  event.returnValue = ''
}

// Set from a token posted while the old one was refused until a request
// with it passes the guard: a save that waited for the token then goes out.
let newTokenTried = false

// A token from the embedding window: what was refused without it (or with
// the old one) is read again.
function tokenArrived() {
  if (state.tokenRefused) newTokenTried = true
  state.tokenRefused = false
  state.tokenMissing = false
  readRouter()
}

// A request with the page's token passed the guard after it was refused
// (the router's token came back, or the embedding window sent a new one):
// the polls go on, what changed meanwhile is read (the new token's own
// reads are under way already), and a save waiting for a read goes out.
function tokenAccepted() {
  if (newTokenTried && !state.tokenRefused) {
    newTokenTried = false
    retryWaitingSave()
    return
  }
  if (!state.tokenRefused) return
  newTokenTried = false
  state.tokenRefused = false
  state.tokenMissing = false
  if (state.loggedIn) startMetrics()
  if (!state.booted) readRouter()
  else readAfterRefusal()
  retryWaitingSave()
}

// The replies refused meanwhile said nothing of the router: its record and
// status are read again (a change made elsewhere is shown, a kept change
// met by one is asked about).
async function readAfterRefusal() {
  loadSettings()
  if (await loadStatus(false)) followProxyStart()
}

// While the daemon refuses the page's token the polls are stopped; one
// status read after 2, 4, 8 … 30 s asks whether it takes the token again
// (the router's token came back). The first request that passes the guard
// (this one or any other) takes up the polls again. A page without a token
// waits for one from the embedding window.
const askToken = retrier(
  async () => {
    await loadStatus(false)
    return !state.tokenRefused
  },
  { wait: pause, stopped: () => !state.tokenRefused || state.tokenMissing },
)

// A reply said the router changed a record after the one the page shows
// (another page or device, the router itself): the settings are read again.
// A proxy turned on or off there, and not by the page's own saves, is
// named as such; after a restart of the router's daemon (a new run), as
// its start-at-boot setting's.
async function newRevision(rev, last) {
  if (!state.settingsRead || state.tokenRefused || !mayBeNewer(rev)) return
  const restarted = last !== null && last.run !== rev.run
  const before = knownRecord().proxy_enabled
  if (!(await readNewer())) return
  const now = knownRecord().proxy_enabled
  if (!switchedElsewhere(before, now) || followingStart() || sendingField('proxy_enabled') || ownSwitch()) return
  if (restarted) toast(t(now ? 'away.restartedOn' : 'away.restartedOff'))
  else toast(t(now ? 'proxy.onElsewhere' : 'proxy.offElsewhere'))
  if (now && (await loadStatus(false))) followProxyStart()
}

// The daemon refused the token (or the page has none): the polls stop and
// the page says so once.
function tokenRefused({ missing }) {
  state.tokenMissing = missing
  if (state.tokenRefused) return
  state.tokenRefused = true
  stopMetrics()
  askToken()
}

export async function startPage() {
  setUpTheme()
  onTokenEvents({ newToken: tokenArrived, refused: tokenRefused, accepted: tokenAccepted })
  onNewRevision(newRevision)
  document.addEventListener('visibilitychange', backInView)
  window.addEventListener('beforeunload', beforeLeaving)
  watch(
    () => state.loggedIn,
    (on) => (on ? startMetrics() : stopMetrics()),
  )
  // the node list is fresh each time its tab is shown
  watch(
    () => state.activeTab,
    (tab) => {
      if (tab === 'nodes' && state.loggedIn) loadGroups()
    },
  )
  // a record read only after the page started may say a start is under way
  watch(
    () => state.settingsRead,
    (read) => {
      if (read && state.booted) followProxyStart()
    },
  )
  await readRouter()
}
