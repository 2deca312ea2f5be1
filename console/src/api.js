// The one way the page talks to the daemon: every request goes through
// `request`, which adds the token and the path prefix (lib/api-rules.js) and
// reads the reply once. Each API call of the console has a named function.

import { acceptableToken, addressWithoutToken, planRequest, startToken, TOKEN_KEY, trustedSender } from './lib/api-rules.js'
import { parseJson } from './lib/reply.js'
import { session } from './lib/storage.js'

let token = ''
const hooks = { newToken: () => {}, refused: () => {} }

/**
 * What the page does when a token arrives from the embedding or opening
 * window (NEW_TOKEN) and when the daemon refuses the token a request
 * carried (REFUSED).
 */
export function onTokenEvents({ newToken, refused }) {
  hooks.newToken = newToken
  hooks.refused = refused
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

/**
 * Sends one request and reads its reply. Resolves to {ok, status,
 * contentType, text, json} (json undefined when the body is not JSON);
 * rejects (with `unreachable` set) only when the daemon could not be reached.
 */
export async function request(address, { method = 'GET', body, headers } = {}) {
  const h = new Headers(headers)
  const plan = planRequest(address, { token, pageHref: window.location.href, hasAuthorization: h.has('Authorization') })
  if (plan.authorization) h.set('Authorization', plan.authorization)
  const init = { method, headers: h, credentials: 'same-origin', cache: 'no-store' }
  if (body !== undefined) {
    h.set('Content-Type', 'application/json')
    init.body = JSON.stringify(body)
  }
  const sentWith = token
  let res
  let text
  try {
    res = await fetch(plan.address, init)
    text = await res.text()
  } catch (err) {
    throw new Unreachable(err)
  }
  // a refusal of a token that has since been replaced says nothing
  if (res.status === 401 && plan.authorization && sentWith === token) hooks.refused()
  return { ok: res.ok, status: res.status, contentType: res.headers.get('Content-Type') || '', text, json: parseJson(text) }
}

const post = (address, body) => request(address, { method: 'POST', body })

export const api = {
  status: () => request('/api/status'),
  settings: () => request('/api/settings'),
  saveSettings: (settings) => post('/api/settings', settings),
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
