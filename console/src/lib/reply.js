// Reading the daemon's replies: JSON where there is JSON, and the reason a
// failed request gives, which may be a JSON message or a plain-text body.

const MAX_DETAIL = 200

/** The parsed JSON value of a body, or undefined when it is not JSON. */
export function parseJson(text) {
  if (typeof text !== 'string' || text.trim() === '') return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

/** Whether V is a JSON object (not null, not a list). */
export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

/** The first of the named members that is a non-empty text. */
export function jsonText(json, keys) {
  if (!isObject(json)) return ''
  for (const k of keys) {
    if (typeof json[k] === 'string' && json[k] !== '') return json[k]
  }
  return ''
}

/** The first 200 characters of a text, counting code points. */
export function clip(text) {
  const chars = Array.from(text)
  return chars.length > MAX_DETAIL ? chars.slice(0, MAX_DETAIL).join('') : text
}

/**
 * What a reply says about itself: its JSON "message" or "error" (in the
 * order asked), else a plain-text body clipped to 200 characters, else "".
 * An HTML body (a web server's error page) says nothing useful.
 */
export function replyDetail(reply, keys = ['message', 'error']) {
  if (reply.json !== undefined) return jsonText(reply.json, keys)
  const type = (reply.contentType || '').toLowerCase()
  if (type.includes('html')) return ''
  return clip(reply.text.trim())
}

/** The reply's own reason, else its HTTP status, for a failure toast. */
export function replyReason(reply, keys) {
  return replyDetail(reply, keys) || `HTTP ${reply.status}`
}
