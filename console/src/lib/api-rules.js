// The API client's rules, kept free of the browser so they can be tested:
// where the token comes from, which requests carry it, and the path prefix
// under which the router's web server forwards the console.

export const TOKEN_KEY = 'mihomo_api_token'
export const PATH_PREFIX = '/zarn-helper'

/** The "token" query parameter of a page address's search part, or "". */
export function queryToken(search) {
  return new URLSearchParams(search).get('token') ?? ''
}

/**
 * The page address (path, query, fragment) without its "token" parameter,
 * or null when it has none: the token must not stay in history or bookmarks.
 */
export function addressWithoutToken(href) {
  const url = new URL(href)
  if (!url.searchParams.has('token')) return null
  url.searchParams.delete('token')
  return url.pathname + url.search + url.hash
}

/**
 * The token at page start: the query's when not empty (then kept in the
 * session store), else the stored one, else "".
 */
export function startToken(search, store) {
  const fromQuery = queryToken(search)
  if (fromQuery !== '') {
    store.set(TOKEN_KEY, fromQuery)
    return fromQuery
  }
  return store.get(TOKEN_KEY) ?? ''
}

/** A token from another window: visible ASCII, 1 to 512 bytes. */
export function acceptableToken(value) {
  return typeof value === 'string' && /^[\x21-\x7e]{1,512}$/.test(value)
}

/**
 * Whether a message comes from the window that embeds the console (its
 * parent frame) or the one that opened it; from any other window it is ignored.
 */
export function trustedSender(source, win) {
  if (source === null || source === undefined) return false
  if (win.parent && win.parent !== win && source === win.parent) return true
  return Boolean(win.opener) && source === win.opener
}

/** Whether a request address is one of the daemon's API paths. */
export function isApiAddress(address) {
  return address.includes('/api/') || address.startsWith('api/') || address.includes('/user/notice/fetch')
}

function sameOrigin(address, pageHref) {
  try {
    return new URL(address, pageHref).origin === new URL(pageHref).origin
  } catch {
    return false
  }
}

/**
 * How one request leaves the page: its address (prefixed when the page is
 * served under the router's path) and the Authorization value to add, or
 * null. The token goes only to the page's own origin and never replaces an
 * Authorization header the request already carries.
 */
export function planRequest(address, { token, pageHref, hasAuthorization }) {
  if (!isApiAddress(address)) return { address, authorization: null }
  const pagePath = new URL(pageHref).pathname
  const target = pagePath.startsWith(PATH_PREFIX) && address.startsWith('/api/') ? PATH_PREFIX + address : address
  const authorization = token && !hasAuthorization && sameOrigin(target, pageHref) ? `Bearer ${token}` : null
  return { address: target, authorization }
}
