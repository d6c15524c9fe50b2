import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'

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
})
