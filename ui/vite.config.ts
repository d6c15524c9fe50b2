import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    // The page is served from the executable as one script and one style sheet; with a single
    // entry and no lazy imports, Vite emits exactly that (index-<hash>.js and index-<hash>.css).
    assetsInlineLimit: 0,
    modulePreload: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'shared/**/*.test.ts'],
    // Sealing tests run the real 310000-round PBKDF2; with the other suites on both cores that
    // outlasts the 5 s default.
    testTimeout: 30_000,
  },
})
