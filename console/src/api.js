// The one way the page talks to the daemon: every request goes through
// `request`, which adds the token and the path prefix (lib/api-rules.js) and
// reads the reply once. Each read of the console has a named function in
// `api`; each write a description in `writes`, which store/writes.js sends
// with its key and settles.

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
// are killed can take longer; past this limit the page asks the daemon
// what became of the save (store/writes.js).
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

const read = (address) => request(address, { limit: READ_LIMIT_MS })

// How long a write may take before the page counts its reply as lost, and
// then how long it asks what became of it (store/writes.js): the longest
// the router may take over it. The
// owner's local work on the router (a node choice, a sign-out, a geo
// file's delete, which ends a download of that file and waits its turn:
// 50 s at most) ends within a minute or two, and so do the mirror test and
// a sign-in, bounded by their requests' own limits.
export const WRITE_LIMIT_MS = 120000
// A delay test: 12 nodes at a time, each within 8 s; a subscription may
// hold many hundreds.
export const PING_LIMIT_MS = 10 * 60000
// A sync: the panel's download (its requests end within 20 s each), then a
// core start on the new subscription, which may wait behind another start
// for the core-operation lock.
export const SYNC_LIMIT_MS = 60000 + SAVE_LIMIT_MS
// A geo download: the router fetches the files one after another, each
// within 45 s.
export const GEO_FILE_LIMIT_MS = 45000
const GEO_SPARE_MS = 15000
// A service check: a run ends within a minute (six of its requests' 10 s
// limits) and waits behind at most eight others.
export const PROBE_LIMIT_MS = 10 * 60000
// An install: the release lookup and the download through each of the
// nine download mirrors in turn, each bounded by its requests' own limits.
export const INSTALL_LIMIT_MS = 30 * 60000

/**
 * Sends WRITE (one of `writes` below) with its Idempotency-Key KEY, whose
 * outcome the daemon keeps (store/writes.js). Resolves or rejects as
 * `request` does.
 */
export function sendWrite(write, key) {
  const headers = { ...write.headers, 'Idempotency-Key': key }
  return request(write.address, { method: 'POST', body: write.body, headers, limit: write.limit })
}

/**
 * The writes of the page: each gives the request it makes (ADDRESS, BODY,
 * HEADERS) and LIMIT, how long its reply may take and then how long its
 * outcome is asked for once its reply is lost. Only store/writes.js sends
 * them.
 */
/** A write to ADDRESS with BODY (none when undefined) that the router may take LIMIT ms over. */
const write = (address, body, limit) => ({ address, body, limit })

export const writes = {
  /** IF_MATCH: the ETag of the record the save was built on ('' for none) */
  saveSettings: (settings, ifMatch) => ({
    ...write('/api/settings', settings, SAVE_LIMIT_MS),
    headers: ifMatch ? { 'If-Match': ifMatch } : undefined,
  }),
  selectProxy: (group, name) => write('/api/proxy-groups/select', { group, name }, WRITE_LIMIT_MS),
  /** body: {name}, {group} or undefined for every node */
  pingNodes: (body) => write('/api/nodes/ping', body, PING_LIMIT_MS),
  fetchSubscription: () => write('/api/subscribe/fetch', undefined, SYNC_LIMIT_MS),
  login: (email, password) => write('/api/auth/login', { api_url: '', email, password }, WRITE_LIMIT_MS),
  logout: () => write('/api/auth/logout', undefined, WRITE_LIMIT_MS),
  probe: (proxyName, names) => write('/api/service-probe', { 'proxy-name': proxyName, names, timeout: 10000 }, PROBE_LIMIT_MS),
  geoUpdate: (files) => write('/api/geo/update', { files }, GEO_FILE_LIMIT_MS * files.length + GEO_SPARE_MS),
  geoDelete: (filename) => write('/api/geo/delete', { filename }, WRITE_LIMIT_MS),
  pingMirrors: () => write('/api/core/mirrors/ping', undefined, WRITE_LIMIT_MS),
  installCore: (mirror, force) => write('/api/core/install', { mirror, force }, INSTALL_LIMIT_MS),
  restartService: () => write('/api/service/restart', undefined, SAVE_LIMIT_MS),
}

export const api = {
  status: () => read('/api/status'),
  settings: () => read('/api/settings'),
  metrics: () => request('/api/metrics'),
  proxyGroups: () => request('/api/proxy-groups'),
  nodesMeta: () => request('/api/nodes/meta'),
  notice: () => request('/api/user/notice/fetch'),
  geoStatus: () => request('/api/geo/status'),
  coreMirrors: () => request('/api/core/mirrors'),
  checkUpdate: (mirror) =>
    request(mirror && mirror !== 'auto' ? `/api/core/check-update?mirror=${encodeURIComponent(mirror)}` : '/api/core/check-update'),
  coreProgress: () => request('/api/core/progress'),
  /** What the daemon kept of the write sent with KEY (lib/outcome.js reads it). */
  outcome: (key) => request('/api/outcome', { headers: { 'Idempotency-Key': key }, limit: READ_LIMIT_MS }),
}
