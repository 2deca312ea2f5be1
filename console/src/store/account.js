// Signing in and out on the page. The account the page's own sign-in or
// sign-out changes is never named as changed elsewhere (store/session.js).
// Each goes through store/writes.js: a reply that is lost is asked for, and
// one that ends without an outcome (the router's helper started again, or
// no answer within its limit) leaves the page showing the account the
// router shows now, with the words of how it ended while the router still
// shows it otherwise than the owner asked.

import { writes } from '../api.js'
import { isObject, replyDetail } from '../lib/reply.js'
import { accountFrom, emptyAccount } from '../lib/settings.js'
import { syncSubscription } from './groups.js'
import { notes } from './notes.js'
import { checkCoreMissing, loadNotice, loadStatus, ownAccountWork, startMetrics, stopMetrics } from './session.js'
import { loadSettings } from './settings.js'
import { state } from './state.js'
import { failureEnded, sayLoginError, t, toast, toastError, words } from './ui.js'
import { endedWords, send, WriteEnded } from './writes.js'

async function signedIn() {
  notes.account = null
  toast(t('toast.loginOk'))
  state.loginBusy = false
  // read afresh, side by side: what the page read before may have been
  // refused (no token yet)
  await Promise.all([loadSettings(), loadStatus(true)])
  checkCoreMissing(true)
  loadNotice()
  syncSubscription()
  startMetrics()
}

export async function login(email, password) {
  if (email.trim() === '' || password === '') {
    sayLoginError(words('login.fillBoth'))
    return
  }
  state.loginBusy = true
  sayLoginError(null)
  await ownAccountWork(async () => {
    let reply
    try {
      reply = await send(writes.login(email.trim(), password))
    } catch (err) {
      if (!(err instanceof WriteEnded)) throw err
      // the account the router shows now
      await loadStatus(false)
      if (!state.loggedIn) sayLoginError(endedWords(err, words('work.login')))
      state.loginBusy = false
      return
    }
    if (!reply.ok) {
      sayLoginError(replyDetail(reply) || words('login.failed'))
      state.loginBusy = false
      return
    }
    const account = isObject(reply.json) ? reply.json.account : undefined
    if (isObject(account)) state.account = accountFrom(account)
    state.loggedIn = true
    await signedIn()
  })
}

/** Signs out; the dashboard stays, with the router's reason, when the router did not. */
export async function logout() {
  const out = await ownAccountWork(async () => {
    let reply
    try {
      reply = await send(writes.logout())
    } catch (err) {
      if (!(err instanceof WriteEnded)) throw err
      // the account the router shows now
      if ((await loadStatus(false)) && !state.loggedIn) return true
      toastError(endedWords(err, words('work.logout')), ['logout'])
      return false
    }
    if (reply.ok) return true
    toastError(words('away.logoutFail', { msg: replyDetail(reply) || `HTTP ${reply.status}` }), ['logout'])
    return false
  })
  if (!out) return
  notes.account = null
  failureEnded('logout')
  state.loggedIn = false
  state.account = emptyAccount()
  stopMetrics()
  toast(t('toast.logoutOk'))
}
