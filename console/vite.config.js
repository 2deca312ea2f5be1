// Builds the console into three files: index.html (script and styles inline),
// favicon.svg and icons.svg. The daemon carries them compressed.

import { readFileSync } from 'node:fs'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { buildPage, checkSizes } from './tools/single-page.js'

const ICONS = ['favicon.svg', 'icons.svg']

function singlePage() {
  return {
    name: 'zarn-single-page',
    apply: 'build',
    enforce: 'post',
    generateBundle(_, bundle) {
      const files = Object.values(bundle)
      const chunks = files.filter((f) => f.type === 'chunk')
      const sheets = files.filter((f) => f.type === 'asset' && f.fileName.endsWith('.css'))
      const page = bundle['index.html']
      if (!page || chunks.length !== 1 || sheets.length !== 1) {
        this.error(`expected one page, one script and one style sheet, got ${files.map((f) => f.fileName).join(', ')}`)
      }
      page.source = buildPage(String(page.source), {
        scriptFile: chunks[0].fileName,
        styleFile: sheets[0].fileName,
        code: chunks[0].code,
        css: String(sheets[0].source),
      })
      for (const f of files) if (f !== page) delete bundle[f.fileName]
      const out = { 'index.html': page.source }
      for (const name of ICONS) {
        out[name] = readFileSync(new URL(`./src/assets/${name}`, import.meta.url), 'utf8')
        this.emitFile({ type: 'asset', fileName: name, source: out[name] })
      }
      const { rows, deflated } = checkSizes(out)
      for (const r of rows) this.info(`${r.name}: ${r.raw} bytes, ${r.deflated} deflated`)
      this.info(`all three deflated: ${deflated} bytes`)
    },
  }
}

export default defineConfig({
  base: './',
  publicDir: false,
  plugins: [vue(), singlePage()],
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    target: 'es2020',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    sourcemap: false,
  },
  server: {
    proxy: {
      '/api': process.env.ZARN_API || 'http://127.0.0.1:19191',
      '/user': process.env.ZARN_API || 'http://127.0.0.1:19191',
    },
  },
})
