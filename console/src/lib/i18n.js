// Locale tables and text lookup: the current table, then the Simplified
// Chinese one, then the key itself; "{name}" placeholders filled from values.

export const DEFAULT_LOCALE = 'zh-CN'

const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key)

/** The three tables in menu order, each with its menu name and short label. */
export const LOCALES = [
  { code: 'zh-CN', name: '简体中文', short: '简' },
  { code: 'zh-TW', name: '繁體中文', short: '繁' },
  { code: 'en', name: 'English', short: 'EN' },
]

export function isLocale(code) {
  return LOCALES.some((l) => l.code === code)
}

/** The stored locale when it names a table, else the default. */
export function initialLocale(stored) {
  return isLocale(stored) ? stored : DEFAULT_LOCALE
}

/** The value at a dotted path, or undefined; only own members count. */
export function pick(table, key) {
  let node = table
  for (const part of String(key).split('.')) {
    if (node === null || typeof node !== 'object' || !own(node, part)) return undefined
    node = node[part]
  }
  return node
}

/** Replaces every "{name}" that has a value; the others stay as written. */
export function fill(text, values) {
  if (!values) return text
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    const v = own(values, name) ? values[name] : undefined
    return v === undefined || v === null ? whole : String(v)
  })
}

export function translate(tables, locale, key, values) {
  let v = pick(tables[locale], key)
  if (v === undefined) v = pick(tables[DEFAULT_LOCALE], key)
  if (v === undefined) return String(key)
  return fill(String(v), values)
}

/** Every dotted key of a table whose value is not a group, sorted. */
export function flatKeys(table, prefix = '') {
  const out = []
  for (const [k, v] of Object.entries(table)) {
    const path = prefix ? `${prefix}.${k}` : k
    if (v !== null && typeof v === 'object') out.push(...flatKeys(v, path))
    else out.push(path)
  }
  return out.sort()
}
