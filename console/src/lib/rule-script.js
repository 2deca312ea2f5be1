// The rule script of the rules tab: the owner's `main(config)` runs in the
// browser, in a worker made from an in-memory program, and may rewrite the
// prepend rules. Nothing here touches the page, so node tests can drive it
// with stand-ins for Worker, Blob and URL.

import { parseRule } from './rules.js'

export const SCRIPT_TEMPLATE = [
  'function main(config) {',
  '  if (!config.rules) config.rules = [];',
  '  config.rules = [...new Set(config.rules)];',
  '  return config;',
  '}',
].join('\n')

export const TIME_LIMIT_MS = 1000
// How long a new worker may take to start the script (a busy phone starts
// one slowly; that time is not the script's).
export const START_LIMIT_MS = 10000
export const ERR_NO_WORKERS = 'Web Workers are unavailable in this browser'
export const ERR_FAILED = 'Script execution failed'
export const ERR_TIME = 'Script exceeded the 1 second limit'
export const ERR_SHAPE = 'main(config) must return a config object with string rules[]'

/**
 * The worker's program: builds `main` from the script, says it has started
 * it, and answers one message. A result that cannot be posted back (a
 * function, a promise) fails like a throw inside the script.
 */
export const WORKER_SOURCE = `self.onmessage = function (event) {
  var data = event.data || {};
  try {
    var run = new Function('config', String(data.script) + '\\n; return main(config);');
    self.postMessage({ started: true });
    self.postMessage({ ok: true, result: run(data.config) });
  } catch (err) {
    self.postMessage({ ok: false, error: (err && err.message) || String(err) });
  }
};
`

/** Whether the script's switch is on: anything but a stored "false". */
export function scriptEnabled(stored) {
  return stored !== 'false'
}

/** The stored script, or the template when there is none. */
export function scriptText(stored) {
  return typeof stored === 'string' && stored !== '' ? stored : SCRIPT_TEMPLATE
}

/**
 * Runs SCRIPT on CONFIG in a fresh worker. Resolves to {ok: true, result}
 * or {ok: false, error}; the first of the worker's answer, its error event
 * and the time limit ends the run, stops the worker and frees its program.
 * The limit counts from the moment the worker says the script started; a
 * worker that does not get that far within START_LIMIT_MS fails the run.
 */
export function runScript(script, config, env = globalThis) {
  const { Worker, Blob, URL } = env
  if (typeof Worker !== 'function' || typeof Blob !== 'function' || !URL || typeof URL.createObjectURL !== 'function') {
    return Promise.resolve({ ok: false, error: ERR_NO_WORKERS })
  }
  return new Promise((resolve) => {
    let address = ''
    let worker = null
    let done = false
    let timer = 0
    let started = false
    const finish = (outcome) => {
      if (done) return
      done = true
      env.clearTimeout(timer)
      if (worker) worker.terminate()
      URL.revokeObjectURL(address)
      resolve(outcome)
    }
    timer = env.setTimeout(() => finish({ ok: false, error: ERR_FAILED }), START_LIMIT_MS)
    try {
      address = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }))
      worker = new Worker(address)
      worker.onmessage = (event) => {
        const m = event.data
        if (m && m.started === true && !m.ok) {
          // only the program's own first word starts the clock: the script
          // could say it again to put its limit off
          if (done || started) return
          started = true
          env.clearTimeout(timer)
          timer = env.setTimeout(() => finish({ ok: false, error: ERR_TIME }), TIME_LIMIT_MS)
        } else if (m && m.ok === true) finish({ ok: true, result: m.result })
        else finish({ ok: false, error: (m && m.error) || ERR_FAILED })
      }
      worker.onerror = (event) => {
        // handled here: the browser need not report it again
        if (event && typeof event.preventDefault === 'function') event.preventDefault()
        finish({ ok: false, error: (event && event.message) || ERR_FAILED })
      }
      worker.postMessage({ script: String(script), config })
    } catch (err) {
      // no worker (a policy that forbids it) or a config that cannot be sent
      finish({ ok: false, error: (err && err.message) || ERR_FAILED })
    }
  })
}

/** The rules a run returned, or null unless it gave {rules: [text, …]}. */
export function returnedRules(result) {
  if (result === null || typeof result !== 'object' || Array.isArray(result)) return null
  const rules = result.rules
  if (!Array.isArray(rules) || !rules.every((r) => typeof r === 'string')) return null
  return rules
}

/** The output panel's text after a run that passed. */
export function passReport(inputCount, rules) {
  const first = rules.length ? rules[0] : '-'
  const last = rules.length ? rules[rules.length - 1] : '-'
  return ['[OK] main(config)', `input: ${inputCount}`, `output: ${rules.length}`, `first: ${first}`, `last: ${last}`].join('\n')
}

/**
 * Prepend rows from returned rules: those with at least two parts. An
 * empty first or last part takes DOMAIN-SUFFIX or Proxy.
 */
export function rowsFromRules(rules) {
  return rules
    .filter((r) => r.split(',').length >= 2)
    .map((r) => {
      const row = parseRule(r, 'DOMAIN-SUFFIX', 'Proxy')
      return { ...row, policy: row.policy || 'Proxy' }
    })
}
