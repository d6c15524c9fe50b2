// Renders every view of the built page in Chromium under the app's content security policy, with a
// fake shell bridge, and writes one screenshot per state. Fails on a script error or a policy
// violation, or when a view does not reach the state it is meant to show.
//   node scripts/render.mjs <dist folder> <screenshot folder>
import { createServer } from 'node:http'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import { CHROMIUM, launchChromium } from './chromium.mjs'

const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:"
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }

const [distArg, outArg] = process.argv.slice(2)
if (!distArg || !outArg) {
  console.error('usage: render.mjs <dist> <out>')
  process.exit(2)
}
if (!existsSync(CHROMIUM)) {
  console.error(`${CHROMIUM} is missing; skipping the renders`)
  process.exit(77)
}
const dist = resolve(distArg)
const out = resolve(outArg)
mkdirSync(out, { recursive: true })

const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
  const file = join(dist, path === '/' ? 'index.html' : path)
  if (!file.startsWith(dist) || !existsSync(file)) {
    res.writeHead(404).end()
    return
  }
  res.writeHead(200, {
    'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
    'Content-Security-Policy': CSP,
    'X-Content-Type-Options': 'nosniff',
  })
  res.end(readFileSync(file))
})
await new Promise((done) => server.listen(0, '127.0.0.1', done))
const origin = `http://127.0.0.1:${server.address().port}`

// The fake bridge: answers the core's commands from `state`, resolves shell services, records
// every call and the last window size, and lets the script emit events.
function fakeBridge(state) {
  const listeners = {}
  const calls = []
  const answers = {
    get_hotkey_status: () => state.status,
    recheck_hotkey: () => state.status,
    get_autostart: () => state.autostart,
    accessibility_trusted: () => state.trusted,
    upload_note: () => state.noteId,
    set_hotkey: (a) => ({ ...state.status, accelerator: a.accelerator, registered: state.registers }),
    set_hotkey_enabled: (a) => ({ ...state.status, enabled: a.enabled }),
    set_autostart: (a) => a.enabled,
    show_main_window: () => null,
    list_sent: () => state.sent,
    get_notify_opened: () => true,
    burn_note: () => state.sent,
    'window.set_size': (a) => {
      window.__lastSize = a
      return null
    },
    'window.hide': () => null,
    'window.start_dragging': () => null,
    'clipboard.write_text': () => null,
    'notification.is_permission_granted': () => true,
    'notification.notify': () => null,
  }
  window.__calls = calls
  window.__emit = (event, payload) => (listeners[event] ?? []).forEach((h) => h(payload))
  window.__HUSHLET__ = Object.freeze({
    invoke(name, args) {
      calls.push(name)
      const answer = answers[name]
      return answer ? Promise.resolve(answer(args ?? {})) : Promise.reject(`Command ${name} not found`)
    },
    listen(event, handler) {
      ;(listeners[event] ??= []).push(handler)
      return () => listeners[event].splice(listeners[event].indexOf(handler), 1)
    },
  })
}

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15'
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15'

const base = {
  status: { enabled: true, accelerator: 'Control+Shift+K', registered: true },
  autostart: false,
  trusted: true,
  registers: true,
  noteId: 'nB3x9QmZ4kL7',
  // One note in each state, as the sent list shows them, newest first.
  sent: (() => {
    const t = Math.floor(Date.now() / 1000)
    const note = (id, ago, ttl, state, extra = {}) =>
      ({ id, server: 0, createdAt: t - ago, expiresAt: t - ago + ttl, ttlSeconds: ttl, source: 'window', state, openedAt: null, ...extra })
    return [
      note('w1', 120, 86400, 'waiting', { source: 'capture' }),
      note('o1', 900, 3600, 'opened', { openedAt: t - 900 + 185 }),
      note('b1', 1800, 14400, 'burned'),
      note('u1', 2400, 900, 'untracked'),
      note('e1', 7200, 300, 'expired'),
    ]
  })(),
}

const browser = await launchChromium()

const failures = []

async function openPage(state, userAgent = LINUX_UA) {
  const context = await browser.newContext({
    viewport: { width: 440, height: 470 },
    deviceScaleFactor: 1,
    userAgent,
  })
  await context.addInitScript(fakeBridge, state)
  await context.addInitScript(() => {
    // Headless Chromium reports the viewport as the screen; the window sits on a 1280×800 one.
    Object.defineProperty(Screen.prototype, 'availHeight', { get: () => 800 })
    window.__violations = []
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    )
  })
  const page = await context.newPage()
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`))
  await page.goto(`${origin}/index.html`)
  await page.waitForSelector('#app-body')
  return page
}

// Follows the page's own window-size requests, the way the shell would, until they settle: a new
// width reflows the content, which can ask for a new height.
async function settle(page) {
  let size = null
  for (let round = 0; round < 5; round++) {
    await page.waitForTimeout(120)
    const next = await page.evaluate(() => window.__lastSize)
    if (!next || (size && next.width === size.width && next.height === size.height)) break
    size = next
    await page.setViewportSize({ width: size.width, height: size.height })
  }
  return size
}

async function shot(page, name, expectText) {
  const size = await settle(page)
  if (expectText && !(await page.getByText(expectText, { exact: false }).first().isVisible())) {
    failures.push(`${name}: "${expectText}" is not visible`)
  }
  const violations = await page.evaluate(() => window.__violations)
  if (violations.length) failures.push(`${name}: policy violations ${violations.join(', ')}`)
  await page.screenshot({ path: join(out, `${name}.png`) })
  console.log(`${name}.png ${size ? `${size.width}x${size.height}` : '(no size request)'}`)
  return size
}

try {
  // The compose form, with the hotkey hint, then an error line.
  let page = await openPage(base)
  const skeleton = await page.evaluate(() => [document.documentElement.lang, document.title, getComputedStyle(document.documentElement).backgroundColor])
  if (skeleton.join('|') !== 'en|Hushlet|rgb(10, 14, 18)') failures.push(`page skeleton: ${skeleton.join(', ')}`)
  await shot(page, 'form', 'in any app to encrypt')
  // Keyboard focus shows a ring: password field, then the eye button, then the primary button.
  await page.focus('input[type="password"]')
  await page.keyboard.press('Tab')
  await page.keyboard.press('Tab')
  await shot(page, 'form-focus', 'Create secure link')
  await page.click('text=Create secure link')
  await shot(page, 'form-error', 'Write something first.')
  await page.context().close()

  // The result view with a link long enough to widen the window to its limit.
  page = await openPage({ ...base, noteId: 'x'.repeat(24) + 'LongNoteIdentifierForTheWidthCheck' + 'y'.repeat(40) })
  await page.fill('textarea', 'the launch code is 0000')
  await page.click('text=Create secure link')
  await page.waitForSelector('text=Your secure link')
  const wide = await shot(page, 'result-long-link', 'Copied ✓')
  if (!wide || wide.width !== 860) failures.push(`result-long-link: width ${wide?.width}, expected 860`)
  await page.click('text=Done — close this link')
  await shot(page, 'dialog', 'Have you sent the link?')
  await page.click('text=Sent it — close')
  const back = await shot(page, 'form-after-close', 'Create secure link')
  if (!back || back.width !== 440) failures.push(`form-after-close: width ${back?.width}, expected 440`)
  await page.context().close()

  // The QR code of the link, asked for on the result view.
  page = await openPage(base)
  await page.fill('textarea', 'to my phone')
  await page.click('text=Create secure link')
  await page.click('text=Show QR code')
  await shot(page, 'result-qr', 'Hide QR code')
  // The sent list from the result view, then the confirmation of Burn now.
  await page.click('button:text-is("Sent notes")')
  await shot(page, 'sent', 'Unread — expires')
  await page.click('text=Burn now')
  await shot(page, 'sent-burn', 'Burn it?')
  await page.context().close()

  // Settings in each hotkey state.
  const settingsStates = [
    ['settings-none', { ...base, status: { enabled: true, accelerator: null, registered: false } }, 'No shortcut set'],
    ['settings-active', base, 'Ctrl + Shift + K'],
    [
      'settings-not-active',
      { ...base, status: { enabled: true, accelerator: 'Control+Shift+K', registered: false } },
      'not active',
    ],
    ['settings-disabled', { ...base, status: { enabled: false, accelerator: null, registered: false } }, 'Launch at startup'],
  ]
  for (const [name, state, text] of settingsStates) {
    page = await openPage(state)
    await page.click('button[aria-label="Settings"]')
    await page.waitForSelector('text=Launch at startup')
    await shot(page, name, text)
    await page.context().close()
  }

  page = await openPage(base)
  await page.click('button[aria-label="Settings"]')
  await page.click('text=Record')
  await shot(page, 'settings-recording', 'Press a combo…')
  await page.keyboard.down('Alt')
  await page.keyboard.press('KeyJ')
  await page.keyboard.up('Alt')
  await shot(page, 'settings-pending', '— not saved')
  // A combination long enough to wrap the box: the buttons beside it stay centred on it and keep
  // their own height instead of stretching to the box's.
  await page.click('text=Cancel')
  await page.click('text=Record')
  for (const key of ['Control', 'Alt', 'Shift', 'Meta']) await page.keyboard.down(key)
  await page.keyboard.press('KeyJ')
  for (const key of ['Meta', 'Shift', 'Alt', 'Control']) await page.keyboard.up(key)
  await shot(page, 'settings-pending-wrapped', '— not saved')
  const row = await page.evaluate(() =>
    [...document.querySelectorAll('.hotkey-row > *')].map((e) => {
      const r = e.getBoundingClientRect()
      return { text: e.textContent.trim(), top: r.top, height: r.height }
    }),
  )
  const [box, ...actions] = row
  const middle = (r) => r.top + r.height / 2
  if (box.height < 60) failures.push(`settings-pending-wrapped: the box did not wrap (${box.height}px high)`)
  for (const button of actions) {
    if (button.height >= box.height - 8 || Math.abs(middle(button) - middle(box)) > 1) {
      failures.push(`settings-pending-wrapped: "${button.text}" is ${button.height}px high at ${button.top}, ` +
        `beside a box ${box.height}px high at ${box.top}`)
    }
  }
  await page.context().close()

  // macOS: modifier symbols and the accessibility note.
  page = await openPage({ ...base, trusted: false }, MAC_UA)
  await page.click('button[aria-label="Settings"]')
  await page.waitForSelector('text=Open Accessibility Settings')
  await shot(page, 'settings-mac-accessibility', '⌃ + ⇧ + K')
  await page.context().close()
} finally {
  await browser.close()
  server.close()
}

if (failures.length) {
  console.error(failures.join('\n'))
  process.exit(1)
}
console.log(`screenshots in ${out}`)
