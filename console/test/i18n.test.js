import assert from 'node:assert/strict'
import test from 'node:test'
import { fill, flatKeys, initialLocale, translate } from '../src/lib/i18n.js'
import zhCN from '../src/locales/zh-CN.js'
import zhTW from '../src/locales/zh-TW.js'
import en from '../src/locales/en.js'

const tables = {
  'zh-CN': { a: { hello: '你好 {name}', only: '仅简体', n: 5 } },
  en: { a: { hello: 'Hello {name}' } },
}

test('lookup falls back to zh-CN, then to the key itself', () => {
  const cases = [
    ['en', 'a.hello', { name: 'x' }, 'Hello x'],
    ['en', 'a.only', undefined, '仅简体'],
    ['en', 'a.missing', undefined, 'a.missing'],
    ['zh-TW', 'a.hello', { name: 'y' }, '你好 y'],
    ['en', 'a', undefined, '[object Object]'],
    ['en', 'a.n', undefined, '5'],
    ['en', 'a.hello.deeper', undefined, 'a.hello.deeper'],
    ['en', 'constructor', undefined, 'constructor'],
    ['en', 'a.toString', undefined, 'a.toString'],
  ]
  for (const [locale, key, values, want] of cases) {
    assert.equal(translate(tables, locale, key, values), want, `${locale} ${key}`)
  }
})

test('placeholders: every occurrence, missing values stay as written', () => {
  assert.equal(fill('{a}-{a}-{b}', { a: 1 }), '1-1-{b}')
  assert.equal(fill('{a}{b}', { a: 0, b: '' }), '0')
  assert.equal(fill('{a}', { a: null }), '{a}')
  assert.equal(fill('{a}', undefined), '{a}')
  assert.equal(fill('{toString}', {}), '{toString}')
  assert.equal(fill('{v}', { v: '$&$1' }), '$&$1')
})

test('the stored locale is used only when it names a table', () => {
  assert.equal(initialLocale('en'), 'en')
  assert.equal(initialLocale('zh-TW'), 'zh-TW')
  for (const bad of [null, '', 'fr', 'zh-cn', 'EN']) assert.equal(initialLocale(bad), 'zh-CN')
})

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

test('the three tables have the same keys, every value a non-empty text', () => {
  const keys = flatKeys(zhCN)
  assert.deepEqual(flatKeys(zhTW), keys)
  assert.deepEqual(flatKeys(en), keys)
  for (const table of [zhCN, zhTW, en]) {
    for (const k of keys) {
      const v = k.split('.').reduce((node, part) => node[part], table)
      assert.equal(typeof v, 'string', k)
      assert.notEqual(v.trim(), '', k)
    }
  }
})

test('translations keep the placeholders of the zh-CN text', () => {
  for (const k of flatKeys(zhCN)) {
    const want = placeholders(translate({ 'zh-CN': zhCN }, 'zh-CN', k))
    assert.deepEqual(placeholders(translate({ 'zh-CN': zhTW }, 'zh-CN', k)), want, `zh-TW ${k}`)
    assert.deepEqual(placeholders(translate({ 'zh-CN': en }, 'zh-CN', k)), want, `en ${k}`)
  }
})

test('the default table holds the frame texts as written', () => {
  const cases = {
    'login.submit': '登 录',
    'dashboard.usedRemain': '已用 {pct}% (剩余 {remain}%)',
    'coreMissing.needCoreToast': '请先下载安装 Mihomo 核心',
    'toast.tunMixed': '已切换至 Fake-IP（TUN-混合）模式',
    'core.tabTitle': '⚙️ 核心管理与下载',
    'unlock.status.disallowed-isp': 'ISP 拒绝',
    'unlock.services.bilibili': '哔哩哔哩',
    'nodes.filterPh': '过滤节点 (如 香港)...',
  }
  for (const [k, v] of Object.entries(cases)) assert.equal(translate({ 'zh-CN': zhCN }, 'zh-CN', k), v, k)
})
