// The reader page's states in the WebKit engine: WebKitGTK's MiniBrowser driven through
// WebKitWebDriver, against a real note server. Each state is photographed at phone and desktop
// sizes in the dark and the light theme, and its text contrast measured. Needs a display: CTest
// runs it inside a headless session.
import { createServer, type Server } from 'node:http'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { Session, waitFor } from '../../e2e/lib/webdriver.mjs'
import { startNoteServer, startRedis, type NoteServer } from './harness'
import { ContrastRecord, measureContrast, type Measured } from './contrast'

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const TEXT = 'Meet at 7, door code 4411 ✓\n  indented line — café 😀'
const SHOTS = join(process.env.HUSHLET_SCREENSHOTS ?? join(tmpdir(), 'hushlet-screenshots', 'reader'), 'webkit')
const SIZES = { phone: { width: 360, height: 740 }, desktop: { width: 1280, height: 800 } }
const SCHEMES = ['dark', 'light'] as const
const MIN_CONTRAST = 4.5
const ENTER = '\uE007'

let server: NoteServer
let gtkConfig = ''
const contrast = new ContrastRecord()

beforeAll(async () => {
  if (!process.env.DISPLAY) throw new Error('needs a display: run it under tests/support/with-headless-session')
  mkdirSync(SHOTS, { recursive: true })
  server = await startNoteServer()
  // MiniBrowser's own toolbar would keep its window wider than a phone; shrink the browser's widgets,
  // not the page.
  gtkConfig = mkdtempSync(join(tmpdir(), 'hushlet-minibrowser-'))
  mkdirSync(join(gtkConfig, 'gtk-3.0'))
  writeFileSync(
    join(gtkConfig, 'gtk-3.0', 'gtk.css'),
    'window * { min-width: 0; min-height: 0; padding: 0; margin: 0; font-size: 4px; }\n',
  )
}, 60_000)

afterAll(async () => {
  await server?.stop()
  if (gtkConfig) rmSync(gtkConfig, { recursive: true, force: true })
  for (const line of contrast.write(join(SHOTS, 'contrast.json'))) console.log(line)
  console.log(`screenshots and contrast.json in ${SHOTS}`)
})

function browser(scheme: (typeof SCHEMES)[number], javascript = true): Promise<Session> {
  const args = ['--automation', ...(scheme === 'dark' ? ['--dark-mode'] : [])]
  if (!javascript) args.push('--enable-javascript=false')
  // The client is plain JavaScript; its inferred default (`[]`) types the arguments as never[].
  return Session.start({ binary: MINIBROWSER, args: args as never[], env: { ...process.env, XDG_CONFIG_HOME: gtkConfig } })
}

const go = (w: Session, url: string) => w.cmd('POST', '/url', { url })
const state = (w: Session) => w.execute('return document.body.dataset.state || ""') as Promise<string>
const inState = (w: Session, name: string) =>
  waitFor(async () => (await state(w)) === name, { timeout: 20_000, what: `state ${name}` })
const text = (w: Session, css: string) =>
  w.execute('return document.querySelector(arguments[0]).textContent', [css]) as Promise<string>
const type = async (w: Session, css: string, keys: string) => w.cmd('POST', `/element/${await w.find(css)}/value`, { text: keys })

// Screenshots at both sizes, and the page's text contrast unless scripts are off.
async function capture(w: Session, name: string, scheme: string, measure = true) {
  for (const [size, { width, height }] of Object.entries(SIZES)) {
    await w.cmd('POST', '/window/rect', { width, height })
    // The window manager may hold the window a little short of the screen; wait for the new width.
    if (measure) await waitFor(async () => Math.abs((await w.execute('return innerWidth')) - width) < 40, { what: 'resize' })
    // Without scripts there is nothing to ask; give the relayout time.
    else await new Promise((r) => setTimeout(r, 1500))
    const png = await w.cmd('GET', '/screenshot')
    writeFileSync(join(SHOTS, `${name}-${size}-${scheme}.png`), Buffer.from(png, 'base64'))
    if (!measure) continue
    const measured = (await w.execute(`return (${measureContrast.toString()})()`)) as Measured[]
    expect(measured.length, `${name} ${scheme}`).toBeGreaterThan(0)
    expect(measured.filter((m) => m.ratio < MIN_CONTRAST), `${name} ${scheme} ${size}`).toEqual([])
    contrast.add(name, scheme, measured)
  }
  await w.cmd('POST', '/window/rect', SIZES.phone)
}

// Opens `link`, presses "Reveal note" once the page is ready and `meanwhile` has run, and
// photographs the problem it ends in.
async function revealInto(w: Session, link: string, problem: string, scheme: string, meanwhile?: () => Promise<unknown>) {
  await go(w, link)
  await inState(w, 'ready')
  await meanwhile?.()
  await w.click(await w.find('#reveal'))
  await inState(w, problem)
  await capture(w, problem, scheme)
}

const HOP_HEADERS = new Set(['connection', 'keep-alive', 'transfer-encoding', 'content-length', 'content-encoding'])

// A pass-through to the real server that holds back the requests whose path ends in `hold`, so a
// waiting state stays on screen long enough to photograph.
async function holdingProxy(target: string, hold: string): Promise<{ origin: string; release(): void; close(): void }> {
  let release = () => {}
  const held = new Promise<void>((resolve) => (release = resolve))
  const proxy: Server = createServer(async (req, res) => {
    if (req.url?.endsWith(hold)) await held
    const answer = await fetch(target + req.url, { method: req.method })
    const headers = Object.fromEntries([...answer.headers].filter(([name]) => !HOP_HEADERS.has(name)))
    res.writeHead(answer.status, headers)
    res.end(Buffer.from(await answer.arrayBuffer()))
  })
  await new Promise<void>((resolve) => proxy.listen(0, '127.0.0.1', resolve))
  const { port } = proxy.address() as { port: number }
  return { origin: `http://127.0.0.1:${port}`, release, close: () => proxy.close() }
}

describe.each(SCHEMES)('reader page in WebKit, %s', (scheme) => {
  let w: Session
  beforeAll(async () => {
    w = await browser(scheme)
    await w.cmd('POST', '/window/rect', SIZES.phone)
  }, 60_000)
  afterAll(() => w?.close())

  it('checking, ready to reveal and asking for the password', async () => {
    const proxy = await holdingProxy(server.base, '/meta')
    try {
      await go(w, (await server.share(TEXT, null)).replace(server.base, proxy.origin))
      await inState(w, 'checking')
      await capture(w, 'checking', scheme)
      proxy.release()
      await inState(w, 'ready')
    } finally {
      proxy.close()
    }
    expect(await text(w, '#once')).toMatch(/can be read once\. Revealing it deletes it from the server\./)
    expect(await text(w, '#expiry')).toBe('It expires in 5 minutes if not revealed.')
    await capture(w, 'ready', scheme)
    await go(w, await server.share(TEXT, 'sesame'))
    await inState(w, 'password')
    expect(await w.execute('return document.activeElement.id')).toBe('password')
    await capture(w, 'password', scheme)
  }, 120_000)

  it('revealing, then revealed with Copy, and the key gone from the address', async () => {
    const proxy = await holdingProxy(server.base, '/open')
    try {
      const link = (await server.share(TEXT, null)).replace(server.base, proxy.origin)
      await go(w, link)
      await inState(w, 'ready')
      await w.click(await w.find('#reveal'))
      await inState(w, 'revealing')
      expect(await text(w, '#reveal-label')).toBe('Revealing…')
      await capture(w, 'revealing', scheme)
      proxy.release()
      await inState(w, 'revealed')
      expect(await text(w, '#note-text')).toBe(TEXT)
      expect(await w.url()).toBe(link.replace(/#.*/, ''))
      await w.click(await w.find('#copy'))
      await waitFor(async () => (await text(w, '#copy')) === 'Copied ✓', { what: 'Copied ✓' })
      await capture(w, 'revealed', scheme)
    } finally {
      proxy.close()
    }
  }, 120_000)

  it('wrong password, retried from the page without a second fetch', async () => {
    await go(w, await server.share(TEXT, 'sesame'))
    await inState(w, 'password')
    await type(w, '#password', `sesam${ENTER}`)
    await inState(w, 'wrong-password')
    await capture(w, 'wrong-password', scheme)
    await w.execute('document.getElementById("password").value = ""')
    await type(w, '#password', `sesame${ENTER}`)
    await inState(w, 'revealed')
    expect(await text(w, '#note-text')).toBe(TEXT)
  }, 120_000)

  it('gone, damaged link, a key that does not fit, a damaged note, server unreachable or busy', async () => {
    const read = await server.share(TEXT, null)
    await fetch(`${server.base}/api/notes/${new URL(read).pathname.slice(3)}/open`, { method: 'POST' })
    await go(w, read)
    await inState(w, 'gone')
    await capture(w, 'gone', scheme)

    await go(w, (await server.share(TEXT, null)).slice(0, -3))
    await inState(w, 'damaged-link')
    await capture(w, 'damaged-link', scheme)

    const otherKey = new URL(await server.share('x', null)).hash
    await revealInto(w, (await server.share(TEXT, null)).replace(/#.*/, otherKey), 'wrong-key', scheme)

    const { blob } = await server.seal(TEXT, null)
    const damaged = `${server.base}/n/${await server.upload({ ...blob, ciphertext: 'not base64url!' })}${otherKey}`
    await revealInto(w, damaged, 'damaged-note', scheme)

    const own = await startNoteServer()
    await revealInto(w, await own.share(TEXT, null), 'unreachable', scheme, own.stop)

    const redis = await startRedis()
    const stored = await startNoteServer(0, ['--redis', redis.address])
    try {
      await revealInto(w, await stored.share(TEXT, null), 'server-busy', scheme, redis.stop)
    } finally {
      await stored.stop()
      await redis.stop()
    }
  }, 120_000)

  it('JavaScript off: the noscript message', async () => {
    const off = await browser(scheme, false)
    try {
      await off.cmd('POST', '/window/rect', SIZES.phone)
      await go(off, await server.share(TEXT, null))
      await capture(off, 'noscript', scheme, false)
    } finally {
      await off.close()
    }
  }, 120_000)
})
