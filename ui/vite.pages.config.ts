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

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  plugins: [
    vue(),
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
