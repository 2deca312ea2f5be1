// The stores' imports make no circle: each store depends on the request
// and outcome module, the shared state and the pure modules, never on a
// store that depends on it again.
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import test from 'node:test'

const STORE = new URL('../src/store/', import.meta.url)

/** The stores each store imports (file name → [file name]), from its import lines. */
function storeImports(read, files) {
  const graph = new Map()
  for (const file of files) {
    const found = [...read(file).matchAll(/^\s*import\s[^'"]*?from\s+['"]\.\/([\w-]+\.js)['"]/gm)].map((m) => m[1])
    graph.set(file, [...new Set(found)])
  }
  return graph
}

/** A circle of GRAPH as a list of its files (the first again at its end), or null. */
function circle(graph) {
  const state = new Map() // file → 'open' while on the path, 'done' once searched
  const path = []
  const visit = (file) => {
    state.set(file, 'open')
    path.push(file)
    for (const next of graph.get(file) || []) {
      if (state.get(next) === 'open') return [...path.slice(path.indexOf(next)), next]
      if (!state.has(next)) {
        const found = visit(next)
        if (found) return found
      }
    }
    path.pop()
    state.set(file, 'done')
    return null
  }
  for (const file of graph.keys()) {
    if (state.has(file)) continue
    const found = visit(file)
    if (found) return found
  }
  return null
}

test('the search finds a circle where there is one, and none where there is none', () => {
  const cases = [
    [{ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': [] }, null],
    [{ 'a.js': ['b.js', 'c.js'], 'b.js': ['c.js'], 'c.js': [] }, null],
    [{ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': ['a.js'] }, ['a.js', 'b.js', 'c.js', 'a.js']],
    [{ 'a.js': ['a.js'] }, ['a.js', 'a.js']],
    [{ 'x.js': ['a.js'], 'a.js': ['b.js'], 'b.js': ['a.js'] }, ['a.js', 'b.js', 'a.js']],
  ]
  for (const [graph, want] of cases) assert.deepEqual(circle(new Map(Object.entries(graph))), want, JSON.stringify(graph))
  const read = (text) => () => text
  const lines = "import { a } from './a.js'\nimport {\n  b,\n  c,\n} from './b.js'\nimport { d } from '../lib/d.js'\n"
  assert.deepEqual(storeImports(read(lines), ['x.js']).get('x.js'), ['a.js', 'b.js'])
})

test('no store imports one that imports it again', () => {
  const files = readdirSync(STORE).filter((f) => f.endsWith('.js'))
  const graph = storeImports((file) => readFileSync(new URL(file, STORE), 'utf8'), files)
  assert.ok(graph.get('save.js').includes('settings.js'), 'the graph is read: the save pipeline imports the settings')
  const found = circle(graph)
  assert.equal(found, null, `a circle of imports: ${found?.join(' → ')}`)
})
