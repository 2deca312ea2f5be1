// Drives Debian's chromium for the Python tests: one JSON request a line on
// standard input, one JSON answer a line on standard output.
//
//   {"id": 1, "op": "goto", "url": "http://127.0.0.1:4711/?token=T"}
//   -> {"id": 1, "ok": true, "value": …} or {"id": 1, "ok": false, "error": "…"}
//
// One browser for the bridge's life; "open" starts a fresh context (its own
// storage) with one page, "close" ends it. While a context is open the
// bridge records what must fail a test (see `problems`): page errors,
// console errors and warnings, Content-Security-Policy violations, requests
// to an origin the test did not allow, and API replies 404 or 501. The
// page's requests and replies are kept too (op "requests").
//
// Dialogs (confirm and the like) are recorded and dismissed unless the
// test says to accept them (op "dialogs").
//
// A test can answer some of the page's requests itself (op "route"): a
// lost connection, a reply of its choice, the daemon's reply lost on its
// way, or none until it says (op "release"), for the requests whose path
// matches; the others reach the daemon. It can take over the page's clock
// to jump ahead (op "clock").
//
// Operations work on the page's main frame, or on the first frame whose URL
// contains "frame" when a request names one. Every wait has a limit
// ("timeout" ms, 30 s by default); nothing here sleeps a fixed time.
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

const CHROMIUM = process.env.ZARN_CHROMIUM || '/usr/bin/chromium'
// Without the background-networking flags chromium reaches out to Google's
// services at start, which a closed network refuses.
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync']
const DEFAULT_TIMEOUT = 30000

const API_PATH = /\/api\/|\/user\/notice\/fetch/

let browser = null
let session = null // { context, page, allowed, problems, requests, ignore, waiters }

// Reported by every frame of the page before its own scripts run.
const WATCH_CSP = `document.addEventListener('securitypolicyviolation', (e) => {
  window.__zarnCspReport && window.__zarnCspReport({
    directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample,
    source: e.sourceFile, line: e.lineNumber, document: String(document.location) })
})`

// A document the test itself reloads or leaves cuts the requests it still
// has in flight, and the page may say so ("Failed to fetch"): that is the
// test's doing, not a fault the page shows. Such a document's own console
// reports carry this mark from the moment the test asks it to go.
const LEAVING = '[left by the test]'

// Marks the documents of FRAMES as leaving (see LEAVING).
async function markLeaving (frames) {
  await Promise.all(frames.map((f) => f.evaluate((mark) => {
    if (window.__zarnLeaving) return
    const own = { warn: console.warn, error: console.error }
    window.__zarnLeaving = own
    for (const kind of Object.keys(own)) {
      console[kind] = function (...args) { return own[kind].call(this, mark, ...args) }
    }
  }, LEAVING).catch(() => {})))
}

// Unmarks a document of FRAMES that is still there (the page stayed).
async function unmarkStayed (frames) {
  await Promise.all(frames.map((f) => f.evaluate(() => {
    const own = window.__zarnLeaving
    if (!own) return
    Object.assign(console, own)
    delete window.__zarnLeaving
  }).catch(() => {})))
}

// Runs NAVIGATE, which replaces the documents of FRAME and its children.
async function leave (frame, navigate) {
  const frames = [frame, ...frame.childFrames()]
  await markLeaving(frames)
  try {
    return await navigate()
  } finally {
    await unmarkStayed(frames.filter((f) => !f.isDetached()))
  }
}

function pathOf (url) {
  try { const u = new URL(url); return u.pathname + u.search } catch { return url }
}

function originOf (url) {
  try { return new URL(url).origin } catch { return '' }
}

function problem (kind, text) {
  if (!session) return
  if (session.ignore.some((re) => re.test(text))) return
  session.problems.push({ kind, text })
}

async function open ({ viewport, allow = [], ignore = [], init = null }) {
  if (session) await close()
  if (!browser) {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS })
  }
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 } })
  context.setDefaultTimeout(DEFAULT_TIMEOUT)
  const s = {
    context, page: null, allowed: new Set(allow.map(originOf)),
    problems: [], requests: [], ignore: ignore.map((p) => new RegExp(p)), waiters: [],
    dialogs: [], acceptDialogs: false, routes: new Map(), nextRoute: 1
  }
  session = s
  await context.exposeBinding('__zarnCspReport', (_src, report) => {
    problem('csp', JSON.stringify(report))
  })
  await context.addInitScript(WATCH_CSP)
  if (init) await context.addInitScript(init) // a test's own probe, run before the page's scripts
  context.on('request', (req) => {
    const origin = originOf(req.url())
    const entry = { url: req.url(), method: req.method(), frame: req.frame().url(),
      authorization: req.headers().authorization || null, status: null, body: req.postData() }
    s.requests.push(entry)
    req._zarnEntry = entry
    if (req.url().startsWith('data:') || req.url().startsWith('blob:')) return
    if (!s.allowed.has(origin)) {
      problem('origin', `${req.method()} ${req.url()} (frame ${req.frame().url()})`)
    }
  })
  context.on('response', (res) => {
    const entry = res.request()._zarnEntry
    if (entry) entry.status = res.status()
    if (API_PATH.test(new URL(res.url()).pathname) && [404, 501].includes(res.status())) {
      problem('api', `${res.status()} for ${res.request().method()} ${res.url()}`)
    }
    for (const w of [...s.waiters]) w()
  })
  context.on('requestfailed', (req) => {
    const entry = req._zarnEntry
    if (entry) entry.status = 'failed: ' + (req.failure()?.errorText || '')
    for (const w of [...s.waiters]) w()
  })
  const page = await context.newPage()
  s.page = page
  page.on('pageerror', (err) => problem('pageerror', String(err && err.stack || err)))
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') {
      if (msg.text().startsWith(LEAVING) && msg.text().includes('Failed to fetch')) return
      const loc = msg.location()
      problem('console.' + msg.type(), `${msg.text()} (${loc.url || '?'}:${loc.lineNumber ?? ''})`)
    }
  })
  page.on('crash', () => problem('crash', 'the page crashed'))
  // alert, confirm, prompt: recorded, then dismissed unless the test accepts them
  page.on('dialog', (d) => {
    s.dialogs.push({ type: d.type(), message: d.message() })
    ;(s.acceptDialogs ? d.accept() : d.dismiss()).catch(() => {})
  })
  return { viewport: page.viewportSize() }
}

async function close () {
  const s = session
  session = null
  if (s) await s.context.close().catch(() => {})
  return null
}

function need () {
  if (!session) throw new Error('no open page: send "open" first')
  return session
}

// The frame a request names: "frame" is an origin or a URL prefix. Waits
// for the frame to appear (an iframe may still be loading).
async function frameOf (req) {
  const s = need()
  if (!req.frame) return s.page.mainFrame()
  const find = () => s.page.frames().find((fr) => fr.url() === req.frame || fr.url().startsWith(req.frame + '/'))
  const deadline = Date.now() + (req.timeout ?? DEFAULT_TIMEOUT)
  for (;;) {
    const f = find()
    if (f) return f
    const left = deadline - Date.now()
    if (left <= 0) throw new Error(`no frame at ${req.frame}: ${s.page.frames().map((x) => x.url())}`)
    await s.page.waitForEvent('framenavigated', { timeout: left }).catch(() => {})
  }
}

// Waits until some request entry satisfies `match` (past ones count); the
// entry comes back with its index.
function waitRequest (match, timeout) {
  const s = need()
  return new Promise((resolve, reject) => {
    const check = () => {
      const index = s.requests.findIndex(match)
      if (index < 0) return false
      s.waiters = s.waiters.filter((w) => w !== check)
      clearTimeout(timer)
      resolve({ ...s.requests[index], index })
      return true
    }
    const timer = setTimeout(() => {
      s.waiters = s.waiters.filter((w) => w !== check)
      reject(new Error('no such request within ' + timeout + ' ms'))
    }, timeout)
    if (!check()) s.waiters.push(check)
  })
}

const ops = {
  open,
  close,
  async goto ({ url, timeout }) {
    const page = need().page
    const res = await leave(page.mainFrame(), () => page.goto(url, { waitUntil: 'load', timeout }))
    return res ? res.status() : null
  },
  // The page, or with "frame" that frame alone (as its own script would).
  async reload (req) {
    const page = need().page
    if (!req.frame) {
      const res = await leave(page.mainFrame(), () => page.reload({ waitUntil: 'load', timeout: req.timeout }))
      return res ? res.status() : null
    }
    const frame = await frameOf(req)
    await leave(frame, () => Promise.all([
      frame.waitForNavigation({ waitUntil: 'load', timeout: req.timeout ?? DEFAULT_TIMEOUT }),
      frame.evaluate(() => { setTimeout(() => location.reload(), 0) })
    ]))
    return null
  },
  url () { return need().page.url() },
  async viewport ({ width, height }) { await need().page.setViewportSize({ width, height }) },
  async click (req) { await (await frameOf(req)).locator(req.selector).first().click({ timeout: req.timeout }) },
  async fill (req) { await (await frameOf(req)).locator(req.selector).first().fill(req.value, { timeout: req.timeout }) },
  async press (req) { await (await frameOf(req)).locator(req.selector).first().press(req.key, { timeout: req.timeout }) },
  async wait_selector (req) {
    await (await frameOf(req)).locator(req.selector).first().waitFor({ state: req.state || 'visible', timeout: req.timeout })
  },
  async wait_text (req) {
    await (await frameOf(req)).getByText(req.text, { exact: !!req.exact }).first().waitFor({ state: req.state || 'visible', timeout: req.timeout })
  },
  async count (req) { return await (await frameOf(req)).locator(req.selector).count() },
  async text (req) { return await (await frameOf(req)).locator(req.selector).first().innerText({ timeout: req.timeout }) },
  // EXPRESSION is a function body's text run in the page, given ARG.
  async evaluate (req) {
    return await (await frameOf(req)).evaluate(({ body, arg }) => {
      // eslint-disable-next-line no-new-func
      return Promise.resolve(new Function('arg', body)(arg))
    }, { body: req.body, arg: req.arg ?? null })
  },
  async wait_function (req) {
    await (await frameOf(req)).waitForFunction(({ body, arg }) => {
      // eslint-disable-next-line no-new-func
      return new Function('arg', body)(arg)
    }, { body: req.body, arg: req.arg ?? null }, { timeout: req.timeout ?? DEFAULT_TIMEOUT, polling: 50 })
  },
  async screenshot ({ path, fullPage }) { await need().page.screenshot({ path, fullPage: !!fullPage }) },
  requests ({ since = 0 } = {}) { return need().requests.slice(since) },
  // The first request at or after index SINCE whose path matches PATH (a
  // regular expression) and, when given, METHOD; with "answered" it must
  // have its reply (or have failed).
  async wait_request ({ path, method, since = 0, answered = true, timeout = DEFAULT_TIMEOUT }) {
    const re = new RegExp(path)
    return await waitRequest((e, i) => i >= since && re.test(pathOf(e.url)) &&
      (!method || e.method === method) && (!answered || e.status !== null), timeout)
  },
  // With TAKE they are forgotten too: a test that caused one on purpose has checked it.
  problems ({ take } = {}) {
    const s = need()
    return take ? s.problems.splice(0) : s.problems
  },
  // Answers the page's requests whose path and query match PATH (a regular
  // expression), and METHOD when given, the next TIMES of them (every one
  // when not given): ABORT fails them as a lost connection, HOLD keeps them
  // unanswered until "release" (or "unroute"), else a reply with STATUS,
  // CONTENT_TYPE and BODY. FORWARD instead sends the request on to the
  // daemon from here and loses its reply: the page's connection is reset
  // DROP_AFTER ms later, or (with HOLD) the page is never answered.
  // Returns its number for "unroute".
  async route ({ path, method, times, abort, forward, dropAfter = 0, hold, status = 200, contentType = 'application/json', body = '' }) {
    const s = need()
    const re = new RegExp(path)
    let left = times ?? Infinity
    const held = []
    const matcher = (url) => re.test(url.pathname + url.search)
    const lose = (route) => {
      route.fetch({ timeout: 0 }).catch(() => {}) // the daemon's reply goes nowhere
      if (hold) return undefined
      return new Promise((resolve) => setTimeout(resolve, dropAfter))
        .then(() => route.abort('connectionreset')).catch(() => {})
    }
    const handler = (route, req) => {
      if (left <= 0 || (method && req.method() !== method)) return route.fallback()
      left--
      if (forward) return lose(route)
      if (hold) return void held.push(route)
      return abort ? route.abort('failed') : route.fulfill({ status, contentType, body })
    }
    await s.context.route(matcher, handler)
    const id = s.nextRoute++
    s.routes.set(id, { matcher, handler, held })
    return id
  },
  // The requests route ROUTE holds: lost (ABORT), answered with STATUS,
  // CONTENT_TYPE and BODY, or on to the daemon. A request the page gave up
  // on meanwhile is gone already.
  async release ({ route, abort, status, contentType = 'application/json', body = '' }) {
    const r = need().routes.get(route)
    if (!r) throw new Error('no route ' + route)
    const settle = (held) => {
      if (abort) return held.abort('failed')
      if (status !== undefined) return held.fulfill({ status, contentType, body })
      return held.fallback()
    }
    for (const held of r.held.splice(0)) await settle(held).catch(() => {})
    return null
  },
  // ROUTE: the number "route" gave (a request's own "id" is the bridge's)
  async unroute ({ route }) {
    const s = need()
    const r = s.routes.get(route)
    if (!r) throw new Error('no route ' + route)
    await ops.release({ route })
    s.routes.delete(route)
    await s.context.unroute(r.matcher, r.handler)
  },
  // The page's clock (timers, Date): INSTALL takes it over before the page
  // loads (time still runs); FAST_FORWARD ms jumps ahead, running each timer
  // that falls due once.
  async clock ({ install, fastForward }) {
    const s = need()
    if (install) await s.context.clock.install()
    if (fastForward) await s.page.clock.fastForward(fastForward)
  },
  // The dialogs the page opened so far; "accept" decides the answer to the next ones.
  dialogs ({ accept } = {}) {
    const s = need()
    if (accept !== undefined) s.acceptDialogs = !!accept
    return s.dialogs
  },
  // Problems a test expects from now on (regular expressions over the text).
  ignore ({ patterns }) { need().ignore.push(...patterns.map((p) => new RegExp(p))) }
}

async function handle (line) {
  let req
  try {
    req = JSON.parse(line)
  } catch {
    return { id: null, ok: false, error: 'not JSON: ' + line.slice(0, 200) }
  }
  const op = ops[req.op]
  if (!op) return { id: req.id, ok: false, error: 'unknown op ' + req.op }
  try {
    const value = await op(req)
    return { id: req.id, ok: true, value: value === undefined ? null : value }
  } catch (err) {
    return { id: req.id, ok: false, error: String(err && err.message || err) }
  }
}

const rl = createInterface({ input: process.stdin })
let queue = Promise.resolve()
rl.on('line', (line) => {
  // One request at a time, in order.
  queue = queue.then(async () => {
    const answer = await handle(line)
    process.stdout.write(JSON.stringify(answer) + '\n')
  })
})
rl.on('close', () => {
  queue.then(async () => {
    await close()
    if (browser) await browser.close().catch(() => {})
    process.exit(0)
  })
})
