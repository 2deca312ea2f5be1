// The one way the page talks to the daemon: every request goes through
// `request`, which adds the token and the path prefix (lib/api-rules.js) and
// reads the reply once. Each API call of the console has a named function.

import { acceptableToken, addressWithoutToken, isApiAddress, planRequest, startToken, TOKEN_KEY, trustedSender } from './lib/api-rules.js'
import { parseJson } from './lib/reply.js'
import { noteRevision, parseRevision } from './lib/revision.js'
import { session } from './lib/storage.js'

let token = ''
// Refusals of the page's token so far: a reply to a request sent before
// the last one says nothing about the token now.
let refusals = 0
const hooks = { newToken: () => {}, refused: () => {}, accepted: () => {} }

/**
 * What the page does when a token arrives from the embedding or opening
 * window (NEW_TOKEN) and when the daemon refuses the page's token, or a
 * request that went without one because the page has none (REFUSED, given
 * {missing: whether the page has no token}), and when a request with the
 * page's token passed the token guard (ACCEPTED).
 */
export function onTokenEvents({ newToken, refused, accepted = () => {} }) {
  hooks.newToken = newToken
  hooks.refused = refused
  hooks.accepted = accepted
}

/**
 * Reads the token (query, else session storage), takes it out of the
 * address bar, and listens for a token sent by the embedding or opening window.
 */
export function setUpToken() {
  token = startToken(window.location.search, session)
  const clean = addressWithoutToken(window.location.href)
  if (clean !== null) window.history.replaceState(window.history.state, '', clean)
  window.addEventListener('message', (event) => {
    const data = event.data
    if (!data || typeof data !== 'object' || !('token' in data)) return
    if (!trustedSender(event.source, window) || !acceptableToken(data.token)) return
    token = data.token
    session.set(TOKEN_KEY, token)
    hooks.newToken()
  })
}

/** The router could not be reached, or the connection broke off. */
class Unreachable extends Error {
  constructor(cause) {
    super(String((cause && cause.message) || cause), { cause })
    this.unreachable = true
  }
}

// How long a read of what the page shows (status, settings, whether the
// core answers) may take, reply body included, before it counts as failed:
// the status route asks the core binary for its version (3 s at most) on a
// router that may be busy.
export const READ_LIMIT_MS = 10000

// How long a settings save may take before the page counts its reply as
// lost: longer than the daemon's longest start with a save queued ahead of
// it. A start ends by its own waits within about 2 minutes (the old core
// stopped 7 s, the new one seen 6 s and ready 30 s or taken down again 7 s,
// its controller asked 30 times with a 2 s limit each, the node choices put
// back at 2 s a request), and a save may wait behind one such start for
// the core-operation lock. A start whose helper programs hang until they
// are killed can take longer; past this limit the page does not send the
// save again but follows the start the status says is under way.
export const SAVE_LIMIT_MS = 300000

/**
 * Sends one request and reads its reply. Resolves to {ok, status,
 * contentType, text, json, revision, etag} (json undefined when the body is
 * not JSON; revision: the parsed X-Zarn-Revision the reply carried, etag:
 * the parsed ETag, each null when absent, lib/revision.js);
 * rejects (with `unreachable` set) only when the daemon could not be
 * reached, or did not answer in full within LIMIT ms (when given).
 */
export async function request(address, { method = 'GET', body, headers, limit } = {}) {
  const h = new Headers(headers)
  const plan = planRequest(address, { token, pageHref: window.location.href, hasAuthorization: h.has('Authorization') })
  if (plan.authorization) h.set('Authorization', plan.authorization)
  const init = { method, headers: h, credentials: 'same-origin', cache: 'no-store' }
  if (body !== undefined) {
    h.set('Content-Type', 'application/json')
    init.body = JSON.stringify(body)
  }
  let timer = 0
  if (limit > 0) {
    const stop = new AbortController()
    init.signal = stop.signal
    timer = setTimeout(() => stop.abort(new Error(`no answer within ${limit} ms`)), limit)
  }
  const sentWith = token
  const refusalsBefore = refusals
  // what the daemon says to this request, it says to the page's token (or its lack of one)
  const pageToken = plan.authorization !== null || (token === '' && isApiAddress(address) && !h.has('Authorization'))
  let res
  let text
  try {
    res = await fetch(plan.address, init)
    text = await res.text()
  } catch (err) {
    throw new Unreachable(init.signal?.aborted ? init.signal.reason : err)
  } finally {
    clearTimeout(timer)
  }
  // a refusal of a token that has since been replaced says nothing
  if (res.status === 401 && pageToken && sentWith === token) {
    refusals++
    hooks.refused({ missing: sentWith === '' })
  } else if (pageToken && sentWith === token && sentWith !== '' && refusalsBefore === refusals && isApiAddress(address)) {
    hooks.accepted()
  }
  const revision = parseRevision(res.headers.get('X-Zarn-Revision'))
  const etag = parseRevision(res.headers.get('ETag'))
  noteRevision(revision)
  return { ok: res.ok, status: res.status, contentType: res.headers.get('Content-Type') || '', text, json: parseJson(text), revision, etag }
}

const post = (address, body, limit) => request(address, { method: 'POST', body, limit })
const read = (address) => request(address, { limit: READ_LIMIT_MS })

export const api = {
  status: () => read('/api/status'),
  settings: () => read('/api/settings'),
  /** IF_MATCH: the ETag of the record the save was built on ('' for none) */
  saveSettings: (settings, ifMatch) =>
    request('/api/settings', { method: 'POST', body: settings, limit: SAVE_LIMIT_MS, headers: ifMatch ? { 'If-Match': ifMatch } : undefined }),
  metrics: () => request('/api/metrics'),
  proxyGroups: () => request('/api/proxy-groups'),
  nodesMeta: () => request('/api/nodes/meta'),
  selectProxy: (group, name) => post('/api/proxy-groups/select', { group, name }),
  /** body: {name}, {group} or undefined for every node */
  pingNodes: (body) => post('/api/nodes/ping', body),
  fetchSubscription: () => post('/api/subscribe/fetch'),
  login: (email, password) => post('/api/auth/login', { api_url: '', email, password }),
  logout: () => post('/api/auth/logout'),
  notice: () => request('/api/user/notice/fetch'),
  probe: (proxyName, names) => post('/api/service-probe', { 'proxy-name': proxyName, names, timeout: 10000 }),
  geoStatus: () => request('/api/geo/status'),
  geoUpdate: (files) => post('/api/geo/update', { files }),
  geoDelete: (filename) => post('/api/geo/delete', { filename }),
  coreMirrors: () => request('/api/core/mirrors'),
  pingMirrors: () => post('/api/core/mirrors/ping'),
  checkUpdate: (mirror) =>
    request(mirror && mirror !== 'auto' ? `/api/core/check-update?mirror=${encodeURIComponent(mirror)}` : '/api/core/check-update'),
  installCore: (mirror, force) => post('/api/core/install', { mirror, force }),
  coreProgress: () => request('/api/core/progress'),
  restartService: () => post('/api/service/restart'),
}
