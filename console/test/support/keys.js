// A stand-in for the daemon's keyed writes, as strict as the daemon: every
// POST, PUT or DELETE may carry Idempotency-Key (1 to 64 visible ASCII
// characters, once; anything else is refused with 400 before anything
// runs). For the current run the daemon keeps each key with the write's
// method, target and body: while it runs, the same key gets 409
// "request_in_progress"; once answered, the same write gets the kept reply
// again (status, Content-Type, body, X-Zarn-Revision and ETag, and
// Idempotency-Replayed) and runs no more; another write under a known key
// gets 422. GET /api/outcome with the key says "unknown", "running" or
// "done" with the kept reply, and never runs anything. Every reply carries
// the run tag in X-Zarn-Revision (a reply that sets its own keeps it), so a
// restart (`restart()`: a new run, every key forgotten) shows.
//
// A route's answer (see `answer`) decides what the page gets: a Response;
// `dropReply(response)`: the daemon answered and kept it, and the reply is
// lost on its way back; a rejected promise: the request never reached the
// daemon (nothing is kept). `keepNothing(response)`: an answer the daemon
// does not keep (a 401 of the token guard, a full lane's 503).

const VISIBLE = /^[\x21-\x7e]{1,64}$/

const reply = (status, body, headers = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } })

class Dropped {
  constructor(response) {
    this.response = response
  }
}
class Unkept {
  constructor(response) {
    this.response = response
  }
}

/** The daemon answered RESPONSE and kept it; the page never gets it. */
export const dropReply = (response) => new Dropped(response)
/** RESPONSE, which the daemon keeps under no key (a 401, a busy 503). */
export const keepNothing = (response) => new Unkept(response)

export class KeyedDaemon {
  /**
   * RUN: the daemon's run tag (8 hex digits); ANSWER(call) answers every
   * request past the keys; REVISION() the daemon's revision now (1 when
   * not given).
   */
  constructor(run, answer, revision = () => 1) {
    this.run = run
    this.answer = answer
    this.revision = revision
    /** key → {method, target, body, running, kept} */
    this.keys = new Map()
    /** the keyed requests: {method, target, key, outcome: 'ran'|'never arrived'|'replayed'|'running'|'reused'|'refused'} */
    this.seen = []
  }

  /** The daemon starts again: a new run, every key forgotten. */
  restart(run) {
    this.run = run
    this.keys.clear()
  }

  stamp(headers) {
    if (!headers.has('X-Zarn-Revision')) headers.set('X-Zarn-Revision', `${this.run}.${this.revision()}`)
    return headers
  }

  /** Answers CALL ({method, address, headers: Headers, body: text or undefined}). */
  async fetch(call) {
    const keys = call.headers.get('Idempotency-Key')
    const keyed = keys !== null
    const key = keyed ? keys : ''
    const write = ['POST', 'PUT', 'DELETE'].includes(call.method)
    const outcomeRoute = call.method === 'GET' && call.address === '/api/outcome'
    if ((write && keyed) || outcomeRoute) {
      // (a header given twice reaches fetch's Headers joined by ", ")
      if (!VISIBLE.test(key)) {
        this.seen.push({ method: call.method, target: call.address, key, outcome: 'refused' })
        return this.finish(reply(400, { error: 'bad_idempotency_key', message: 'Idempotency-Key 无效：须为 1–64 个可见 ASCII 字符', success: false }))
      }
    }
    if (outcomeRoute) return this.finish(reply(200, this.outcomeOf(key)))
    if (!write || !keyed) return this.settle(await this.answer(call), null)
    const entry = this.keys.get(key)
    const same = entry && entry.method === call.method && entry.target === call.address && entry.body === (call.body ?? '')
    if (entry && !same) {
      this.seen.push({ method: call.method, target: call.address, key, outcome: 'reused' })
      return this.finish(reply(422, { error: 'idempotency_key_reused', message: 'Idempotency-Key 已用于另一个请求', success: false }))
    }
    if (entry && entry.running) {
      this.seen.push({ method: call.method, target: call.address, key, outcome: 'running' })
      return this.finish(reply(409, { error: 'request_in_progress', message: '该请求仍在执行中，请稍后查询结果', success: false }))
    }
    if (entry) {
      this.seen.push({ method: call.method, target: call.address, key, outcome: 'replayed' })
      const { status, contentType, body, headers } = entry.kept
      return new Response(body, { status, headers: { 'Content-Type': contentType, ...headers, 'Idempotency-Replayed': 'true' } })
    }
    const mine = { method: call.method, target: call.address, body: call.body ?? '', running: true, kept: null }
    this.keys.set(key, mine)
    const seen = { method: call.method, target: call.address, key, outcome: 'ran' }
    this.seen.push(seen)
    let answered
    try {
      answered = await this.answer(call)
    } catch (err) {
      // it never reached the daemon
      if (this.keys.get(key) === mine) this.keys.delete(key)
      seen.outcome = 'never arrived'
      throw err
    }
    return this.settle(answered, { key, mine })
  }

  /** The answer ANSWERED to a write kept under KEPT ({key, mine}, or null). */
  async settle(answered, kept) {
    const unkept = answered instanceof Unkept
    const dropped = answered instanceof Dropped
    const response = this.finish(unkept || dropped ? answered.response : answered)
    if (kept && this.keys.get(kept.key) === kept.mine) {
      if (unkept) {
        this.keys.delete(kept.key)
      } else {
        const body = await response.clone().text()
        const headers = {}
        for (const name of ['X-Zarn-Revision', 'ETag']) if (response.headers.has(name)) headers[name] = response.headers.get(name)
        kept.mine.kept = { status: response.status, contentType: response.headers.get('Content-Type') || '', body, headers }
        kept.mine.running = false
      }
    }
    if (dropped) throw new TypeError('Failed to fetch')
    return response
  }

  finish(response) {
    const headers = this.stamp(new Headers(response.headers))
    return new Response(response.body, { status: response.status, headers })
  }

  outcomeOf(key) {
    const entry = this.keys.get(key)
    if (!entry) return { state: 'unknown' }
    if (entry.running) return { state: 'running' }
    const { status, contentType, body, headers } = entry.kept
    return { body, body_kept: true, content_type: contentType, headers, state: 'done', status }
  }

  /** The keyed requests of KEY, in order: how the daemon met each. */
  history(key) {
    return this.seen.filter((s) => s.key === key).map((s) => s.outcome)
  }
}

// The page's time limit ends its request, answered or not, as the browser's fetch does.
export function withSignal(signal, answer) {
  if (!signal) return answer
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason)
    signal.addEventListener('abort', () => reject(signal.reason))
    answer.then(resolve, reject)
  })
}
