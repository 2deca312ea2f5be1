// The LAN share address of the proxy tab: the router's host as the page
// sees it, and the rule for the mixed port typed into its field.

export const DEFAULT_LAN_PORT = 7893
const MIN_PORT = 1024
const MAX_PORT = 65535
const FALLBACK_HOST = '192.168.1.1'
const LOOPBACK = new Set(['', 'localhost', '127.0.0.1'])

/** The host LAN devices use: the page's, unless that only works on the router itself. */
export function lanHost(hostname) {
  const h = typeof hostname === 'string' ? hostname : ''
  return LOOPBACK.has(h) ? FALLBACK_HOST : h
}

/**
 * The port a field value stands for: its integer part when that lies in
 * 1024–65535, else 7893. The daemon takes integers only, so 8080.5 is 8080.
 */
export function portFromField(value) {
  if (typeof value !== 'number' && (typeof value !== 'string' || value.trim() === '')) return DEFAULT_LAN_PORT
  const whole = Math.trunc(Number(value))
  return Number.isFinite(whole) && whole >= MIN_PORT && whole <= MAX_PORT ? whole : DEFAULT_LAN_PORT
}

/** "host:port" for the copy button; an empty port reads as 7893. */
export function lanAddress(host, port) {
  const p = port === '' || port === null || port === undefined ? DEFAULT_LAN_PORT : port
  return `${host}:${p}`
}
