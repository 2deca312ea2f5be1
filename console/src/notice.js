// Notice text from the panel is untrusted HTML. It is shown formatted only
// through `safeNoticeHtml`, and as plain text through `noticePlainText`.

import DOMPurify from 'dompurify'

const purify = DOMPurify(window)

// Links open outside the console, without opener or referrer.
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank')
    node.setAttribute('rel', 'noopener noreferrer')
  }
})

const OPTIONS = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['script', 'style', 'iframe', 'frame', 'object', 'embed', 'form', 'svg', 'math', 'link', 'meta', 'base'],
  ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
}

// The browser reports a policy violation for every event-handler attribute
// it parses, even in an inert document where nothing runs. So before any
// parsing, a private-use mark goes between the "o" and "n" of every "on…"
// where an attribute name may start; the marked names are no handlers (and
// are dropped), and the marks come out of the result again.
const MARK = '\uE000'

function defuse(html) {
  return html.replaceAll(MARK, '').replace(/([\s/"'])(o)(n[a-z])/gi, `$1$2${MARK}$3`)
}

const restore = (text) => text.replaceAll(MARK, '')

/** Formatted notice HTML without scripts, event handlers, forms or frames. */
export function safeNoticeHtml(html) {
  return typeof html === 'string' && html !== '' ? restore(purify.sanitize(defuse(html), OPTIONS)) : ''
}

/** The notice's text with all markup removed, read from an inert document. */
export function noticePlainText(html) {
  if (typeof html !== 'string' || html === '') return ''
  const doc = new DOMParser().parseFromString(defuse(html), 'text/html')
  for (const el of doc.body.querySelectorAll('script, style, template')) el.remove()
  return restore(doc.body.textContent || '')
    .replace(/\s+/g, ' ')
    .trim()
}
