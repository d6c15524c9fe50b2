import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import { PADLOCK_SHAPES } from './shared/padlock'

// The note server's reader page: plain TypeScript, served by hushlet-noteserver under a CSP that
// allows only its own script and style files.
export default defineConfig({
  root: fileURLToPath(new URL('./reader', import.meta.url)),
  base: '/',
  plugins: [
    {
      // The logo is written into the page at build time, not by its script, so it shows with
      // scripts off too.
      name: 'hushlet-padlock',
      transformIndexHtml(html) {
        if (!html.includes('<!--padlock-->')) throw new Error('reader/index.html has no <!--padlock--> for the logo')
        return html.replace('<!--padlock-->', PADLOCK_SHAPES)
      },
    },
  ],
  build: {
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    emptyOutDir: true,
  },
  // The end-to-end tests beside the page; they start the built server and need its path.
  test: {
    include: ['**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
  },
})
