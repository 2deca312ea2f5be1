// Turns the bundler's page, script and style sheet into one self-contained
// index.html: the script and the style sheet inline, a Content-Security-Policy
// that allows exactly that script (by its sha256), no referrer.

import { createHash } from 'node:crypto'
import { deflateRawSync } from 'node:zlib'

/** Largest index.html the daemon may carry, decoded. */
export const MAX_PAGE_BYTES = 300 * 1024
/** Largest size of the three files deflated together. */
export const MAX_DEFLATED_BYTES = 150 * 1000

export function scriptHash(code) {
  return `sha256-${createHash('sha256').update(code, 'utf8').digest('base64')}`
}

export function contentSecurityPolicy(hash) {
  return [
    "default-src 'none'",
    `script-src '${hash}' 'unsafe-eval'`,
    'worker-src blob:',
    "style-src 'unsafe-inline'",
    "img-src 'self' data: http: https:",
    "connect-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ')
}

/**
 * Makes script text safe inside <script>. "</script" would end the element
 * early, so its slash is escaped (the same text in a JS string, regular
 * expression or comment). "<!--" is harmless unless a "<script" tag-like
 * text follows it (the parser would then not see the real end tag), so that
 * pair is refused. A CR or NUL would be changed by the HTML parser, and the
 * policy's hash would no longer match.
 */
export function inlineScriptText(code) {
  if (/<!--/.test(code) && /<script[\s/>]/i.test(code)) {
    throw new Error('the script holds "<!--" and "<script", which cannot be inlined safely')
  }
  if (/[\r\0]/.test(code)) throw new Error('the script holds a raw CR or NUL character')
  return code.replace(/<\/(script)/gi, '<\\/$1')
}

/** A style sheet may not end its own element either. */
export function inlineStyleText(css) {
  if (/<\/style/i.test(css)) throw new Error('the style sheet holds "</style"')
  return css
}

/**
 * The finished page: the bundler's tags for the script and the style sheet
 * replaced by their text, the policy and referrer metas after the charset,
 * and the page icon.
 */
export function buildPage(html, { scriptFile, styleFile, code, css }) {
  const script = inlineScriptText(code)
  const style = inlineStyleText(css)
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  const scriptTag = new RegExp(`<script[^>]*\\ssrc="[^"]*${esc(scriptFile)}"[^>]*></script>\\s*`)
  const styleTag = new RegExp(`<link[^>]*\\shref="[^"]*${esc(styleFile)}"[^>]*>\\s*`)
  if (!scriptTag.test(html) || !styleTag.test(html)) throw new Error('the page does not reference the bundle as expected')
  let page = html.replace(scriptTag, '').replace(styleTag, '')
  if (/<script|<link[^>]*stylesheet/i.test(page)) throw new Error('the page references other scripts or style sheets')
  const head = [
    `<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(scriptHash(script))}">`,
    '<meta name="referrer" content="no-referrer">',
  ].join('\n    ')
  page = page.replace(/(<meta charset="utf-8"\s*\/?>)/i, (m) => `${m}\n    ${head}`)
  page = page.replace('</title>', () => '</title>\n    <link rel="icon" type="image/svg+xml" href="./favicon.svg">')
  page = page.replace(/\s*<\/head>/, () => `\n    <style>${style}</style>\n    <script type="module">${script}</script>\n  </head>`)
  return page
}

/** The sizes of the finished files; throws when a limit is passed. */
export function checkSizes(files) {
  const rows = Object.entries(files).map(([name, text]) => {
    const raw = Buffer.byteLength(text, 'utf8')
    const deflated = deflateRawSync(Buffer.from(text, 'utf8'), { level: 9 }).length
    return { name, raw, deflated }
  })
  const page = rows.find((r) => r.name === 'index.html')
  const deflated = rows.reduce((sum, r) => sum + r.deflated, 0)
  if (!page || page.raw > MAX_PAGE_BYTES) {
    throw new Error(`index.html is ${page?.raw} bytes, over the ${MAX_PAGE_BYTES}-byte limit`)
  }
  if (deflated > MAX_DEFLATED_BYTES) {
    throw new Error(`the console files deflate to ${deflated} bytes, over the ${MAX_DEFLATED_BYTES}-byte limit`)
  }
  return { rows, deflated }
}
