// A stand-in for the daemon's API that answers from a table of routes
// ("POST /api/settings" → handler(body), which answers a Response or a
// promise of one, or one of the answers of support/keys.js). It refuses
// what the daemon refuses: a route it does not know (404), and a JSON
// route whose request does not say it carries JSON (415; /api/geo/update
// may come without a body); it keeps the outcome of keyed writes and
// answers GET /api/outcome as the daemon does (support/keys.js, as
// `daemon`). Every request is kept in `calls` as { route, body, key }.
// Importing it puts the page's `window` and `fetch` in place.
import { KeyedDaemon, keepNothing, withSignal } from './keys.js'

globalThis.window = {
  location: { href: 'http://192.168.1.1:19090/', search: '', pathname: '/' },
  addEventListener() {},
}

const JSON_BODY = new Set([
  'POST /api/settings',
  'POST /api/proxy-groups/select',
  'POST /api/geo/delete',
  'POST /api/core/install',
  'POST /api/service-probe',
  'POST /api/auth/login',
])
const OPTIONAL_JSON = new Set(['POST /api/geo/update'])

export const calls = []
/** The table the stand-in answers from; a test may change one route. */
export const routes = {}

function answer(call) {
  const route = `${call.method} ${call.address}`
  const type = call.headers.get('Content-Type')
  const saysJson = type !== null && type.startsWith('application/json')
  if ((JSON_BODY.has(route) && !saysJson) || (OPTIONAL_JSON.has(route) && type !== null && !saysJson)) {
    return keepNothing(new Response('Expected request with `Content-Type: application/json`', { status: 415 }))
  }
  const handler = routes[route]
  if (!handler) return keepNothing(new Response('404 Not Found', { status: 404 }))
  return handler(call.body === undefined ? undefined : JSON.parse(call.body))
}

/** The daemon behind the table: its run tag, its keys (support/keys.js). */
export const daemon = new KeyedDaemon('0000abcd', answer)

/** Starts a test afresh: no calls or keys yet, and the table `table` whole. */
export function serve(table) {
  calls.length = 0
  daemon.keys.clear()
  daemon.seen.length = 0
  for (const route of Object.keys(routes)) delete routes[route]
  Object.assign(routes, table)
}

globalThis.fetch = async (address, init) => {
  const route = `${init.method} ${address}`
  const key = init.headers.get('Idempotency-Key')
  calls.push({ route, body: init.body === undefined ? undefined : JSON.parse(init.body), key })
  // (a test may lose the outcome route's replies on their way)
  if (route === 'GET /api/outcome' && routes[route]) return routes[route]()
  return withSignal(init.signal, daemon.fetch({ method: init.method, address, headers: init.headers, body: init.body }))
}

export const json = (v, status = 200, headers = {}) =>
  new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json', ...headers } })
export const text = (v, status) => new Response(v, { status, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })
/** A request that never reached the router. */
export const lost = () => Promise.reject(new TypeError('Failed to fetch'))
export const sent = (route) => calls.filter((c) => c.route === route)
export const until = async (cond) => {
  while (!cond()) await new Promise((r) => setTimeout(r, 5))
}
