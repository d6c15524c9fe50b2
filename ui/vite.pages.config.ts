import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { PADLOCK_SHAPES } from './shared/padlock'

// The pages hushlet-noteserver serves (its page table names which path gets which): one Vite build,
// plain files under a CSP that allows only their own script and style files. Each page is a folder
// with its index.html; shared code comes from shared/.
const PAGES = {
  reader: 'reader/index.html',
  share: 'share/index.html',
  // What `/` shows when the server's sharing page is turned off.
  'share-off': 'share/off.html',
  answer: 'answer/index.html',
  // What `/r/{id}` shows with the sharing pages turned off.
  'answer-off': 'answer/off.html',
}

// The pages shown with the sharing pages off differ only in what they say: each off.html holds
// its words under an <!--off-page…--> first line, and goes into this one page around them.
const OFF_PAGE = readFileSync(fileURLToPath(new URL('shared/off-page.html', import.meta.url)), 'utf8')
const OFF_MARK = /^<!--off-page[^>]*-->\n/

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  plugins: [
    vue(),
    {
      name: 'hushlet-off-page',
      // Before Vite reads the page, so the shell's icon and style sheet are bundled as any page's.
      transformIndexHtml: {
        order: 'pre',
        handler: (html) => (OFF_MARK.test(html) ? OFF_PAGE.replace('<!--off-page-->', html.replace(OFF_MARK, '').trim().replaceAll('\n', '\n        ')) : html),
      },
    },
    {
      // The logo is written into each page at build time, not by its script, so it shows with
      // scripts off too.
      name: 'hushlet-padlock',
      transformIndexHtml(html, ctx) {
        if (!html.includes('<!--padlock-->')) throw new Error(`${ctx.filename} has no <!--padlock--> for the logo`)
        return html.replace('<!--padlock-->', PADLOCK_SHAPES)
      },
    },
  ],
  build: {
    assetsInlineLimit: 0,
    modulePreload: false,
    emptyOutDir: true,
    rollupOptions: {
      input: Object.fromEntries(Object.entries(PAGES).map(([name, html]) => [name, fileURLToPath(new URL(html, import.meta.url))])),
    },
  },
  // The tests beside the pages; the end-to-end ones start the built server and need its path.
  test: {
    include: ['reader/**/*.test.ts', 'share/**/*.test.ts', 'answer/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
  },
})
