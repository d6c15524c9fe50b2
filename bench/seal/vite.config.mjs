// Builds the bench page; run from ui/ so the page's own dependencies resolve. No imports here:
// this file sits outside ui/ and its node_modules.
export default {
  root: new URL('./page', import.meta.url).pathname,
  base: './',
  logLevel: 'warn',
  build: { modulePreload: false, assetsInlineLimit: 0 },
}
