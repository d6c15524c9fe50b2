import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'

// The note server's reader page: plain TypeScript, served by hushlet-noteserver under a CSP that
// allows only its own script and style files.
export default defineConfig({
  root: fileURLToPath(new URL('./reader', import.meta.url)),
  base: '/',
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
