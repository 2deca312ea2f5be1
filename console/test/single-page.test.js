import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import test from 'node:test'
import { buildPage, checkSizes, MAX_PAGE_BYTES } from '../tools/single-page.js'

const TEMPLATE = `<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="utf-8" />
    <title>t</title>
    <script type="module" crossorigin src="./assets/index-abc.js"></script>
    <link rel="stylesheet" crossorigin href="./assets/index-def.css">
  </head>
  <body><div id="app"></div></body>
</html>`

const build = (code, css = 'a{b:c}', html = TEMPLATE) =>
  buildPage(html, { scriptFile: 'assets/index-abc.js', styleFile: 'assets/index-def.css', code, css })

const inlineScript = (page) => page.match(/<script type="module">([\s\S]*?)<\/script>/)[1]

test('the policy allows exactly the inline script as written into the page', () => {
  const page = build('console.log("</script><p>")')
  const script = inlineScript(page)
  assert.equal(script, 'console.log("<\\/script><p>")')
  const hash = createHash('sha256').update(script, 'utf8').digest('base64')
  const csp = page.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)[1]
  assert.equal(
    csp,
    `default-src 'none'; script-src 'sha256-${hash}' 'unsafe-eval'; worker-src blob:; style-src 'unsafe-inline'; ` +
      "img-src 'self' data: http: https:; connect-src 'self'; base-uri 'none'; form-action 'none'",
  )
  assert.match(page, /<meta name="referrer" content="no-referrer">/)
  assert.equal((page.match(/<script/g) || []).length, 1)
  assert.doesNotMatch(page, /assets\//)
  assert.match(page, /<style>a\{b:c\}<\/style>/)
  assert.ok(page.indexOf('Content-Security-Policy') < page.indexOf('<script'))
})

test('the hash covers non-ASCII text as UTF-8', () => {
  const page = build('document.title="路由助手"')
  const hash = createHash('sha256').update(Buffer.from('document.title="路由助手"', 'utf8')).digest('base64')
  assert.ok(page.includes(`'sha256-${hash}'`))
})

test('script or style text that cannot be inlined safely stops the build', () => {
  assert.throws(() => build('x="<!--";y="<script>"'), /cannot be inlined/)
  assert.throws(() => build('x="<!--";y="<SCRIPT src=a>"'), /cannot be inlined/)
  assert.doesNotThrow(() => build('x="<!---->";y="<scripts"'))
  assert.throws(() => build('x="a\rb"'), /CR or NUL/)
  assert.throws(() => build('x=1', 'a{}</style><script>'), /style/)
})

test('a page that loads anything else stops the build', () => {
  const extra = TEMPLATE.replace('</head>', '<script src="https://cdn.example/x.js"></script></head>')
  assert.throws(() => build('x=1', 'a{}', extra), /other scripts/)
  assert.throws(() => build('x=1', 'a{}', TEMPLATE.replace('index-abc.js', 'other.js')), /reference the bundle/)
})

test('size limits', () => {
  const ok = checkSizes({ 'index.html': 'x'.repeat(MAX_PAGE_BYTES), 'favicon.svg': '<svg/>' })
  assert.equal(ok.rows[0].raw, MAX_PAGE_BYTES)
  assert.throws(() => checkSizes({ 'index.html': 'x'.repeat(MAX_PAGE_BYTES + 1) }), /over the/)
  const noise = Array.from({ length: 200000 }, (_, i) => ((i * 2654435761) >>> 0).toString(36)).join('')
  assert.throws(() => checkSizes({ 'index.html': 'x', 'icons.svg': noise }), /deflate to/)
})
