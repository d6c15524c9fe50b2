// Every state of the reader page, reached through a real note server in Chromium. Each state is
// photographed at phone and desktop sizes in the dark and the light theme, and every visible text
// in it is measured against the colours behind it.
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import { launchChromium, openReader, startNoteServer, startRedis, type NoteServer } from './harness'
import { ContrastRecord, measureContrast, type Measured } from './contrast'

const TEXT = 'Meet at 7, door code 4411 ✓\n  indented line — café 😀'
const SHOTS = join(process.env.HUSHLET_SCREENSHOTS ?? join(tmpdir(), 'hushlet-screenshots', 'reader'), 'chromium')
const VIEWPORTS = { phone: { width: 360, height: 740 }, desktop: { width: 1280, height: 800 } }
const SCHEMES = ['dark', 'light'] as const
const MIN_CONTRAST = 4.5

let server: NoteServer
let browser: Browser
const contrast = new ContrastRecord()

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true })
  server = await startNoteServer()
  browser = await launchChromium()
}, 60_000)

afterAll(async () => {
  await browser?.close()
  await server?.stop()
  for (const line of contrast.write(join(SHOTS, 'contrast.json'))) console.log(line)
  console.log(`screenshots and contrast.json in ${SHOTS}`)
})

interface OpenOptions {
  javaScriptEnabled?: boolean
  beforeLoad?: (page: Page) => Promise<unknown>
}

// A fresh phone-sized page on `link` in the dark theme (see openReader), which also counts the
// requests that open, and so burn, the note.
async function open(link: string, { javaScriptEnabled = true, beforeLoad }: OpenOptions = {}) {
  let opens = 0
  const { page, errors } = await openReader(
    browser,
    link,
    { viewport: VIEWPORTS.phone, colorScheme: 'dark', javaScriptEnabled, permissions: ['clipboard-read', 'clipboard-write'] },
    async (page) => {
      page.on('request', (req) => void (req.url().endsWith('/open') && opens++))
      await beforeLoad?.(page)
    },
  )
  return { page, errors, opens: () => opens }
}

const inState = (page: Page, state: string) => page.locator(`body[data-state="${state}"]`).waitFor()

// Screenshots of the state at both sizes in both themes, and every text's contrast in each theme.
async function capture(page: Page, state: string) {
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme })
    for (const [size, viewport] of Object.entries(VIEWPORTS)) {
      await page.setViewportSize(viewport)
      await page.screenshot({ path: join(SHOTS, `${state}-${size}-${scheme}.png`), fullPage: true, animations: 'disabled' })
      const measured: Measured[] = await page.evaluate(measureContrast)
      expect(measured.length, `${state} ${scheme}: no text measured`).toBeGreaterThan(0)
      const poor = measured.filter((m) => m.ratio < MIN_CONTRAST)
      expect(poor, `${state} ${scheme} ${size}`).toEqual([])
      contrast.add(state, scheme, measured)
    }
  }
  // Readable on the narrowest phones: nothing wider than the screen.
  await page.setViewportSize({ width: 320, height: 640 })
  expect(await page.evaluate(() => document.documentElement.scrollWidth), `${state} at 320 px`).toBeLessThanOrEqual(320)
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.setViewportSize(VIEWPORTS.phone)
}

// The note's exact text on screen, fetched from the server only once.
async function expectRevealedOnce(page: Page, opens: () => number) {
  await inState(page, 'revealed')
  expect(await page.locator('#note-text').textContent()).toBe(TEXT)
  expect(opens()).toBe(1)
}

const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '')
// Keyboard focus must be visible: an outline or a ring.
const focusShows = (page: Page) =>
  page.evaluate(() => {
    const style = getComputedStyle(document.activeElement!)
    return style.outlineStyle !== 'none' || style.boxShadow !== 'none'
  })

describe('reader page states', () => {
  it('ready to reveal: says the note is read once and deleted on reveal, and burns nothing', async () => {
    const link = await server.share(TEXT, null)
    // The first question to the server is held back, to see the page while it waits.
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    const { page, errors } = await open(link, {
      beforeLoad: (page) =>
        page.route('**/api/notes/*/meta', async (route) => {
          await held
          await route.continue()
        }),
    })
    await inState(page, 'checking')
    expect(await page.locator('#checking-text').textContent()).toBe('Checking the note…')
    await capture(page, 'checking')
    release()
    await inState(page, 'ready')
    await expect.poll(() => page.locator('#once').textContent()).toMatch(
      /can be read once\. Revealing it deletes it from the server\./,
    )
    expect(await page.getByRole('button', { name: 'Reveal note' }).isVisible()).toBe(true)
    expect(await page.locator('#password-row').isHidden()).toBe(true)
    // Stored for 300 s a moment ago.
    expect(await page.locator('#expiry').textContent()).toBe('It expires in 5 minutes if not revealed.')
    expect(await page.locator('#receipt-note').textContent()).toBe('The sender will see when this note is opened.')
    expect(await focusedId(page)).toBe('reveal')
    expect(await focusShows(page)).toBe(true)
    await capture(page, 'ready')
    expect(await server.exists(link)).toBe(true)
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('asking for the password: a labelled field, and an empty password burns nothing', async () => {
    const link = await server.share(TEXT, 'sesame')
    const { page, errors } = await open(link)
    await inState(page, 'password')
    expect(await page.locator('#password-intro').textContent()).toBe('The sender protected it with a password.')
    await expect.poll(() => focusedId(page)).toBe('password')
    expect(await page.getByLabel('Password').isVisible()).toBe(true)
    expect(await page.locator('#expiry').textContent()).toBe('It expires in 5 minutes if not revealed.')
    expect(await focusShows(page)).toBe(true)
    await capture(page, 'password')
    await page.keyboard.press('Enter')
    await page.locator('#reveal-error', { hasText: 'Enter the password first.' }).waitFor()
    expect(await server.exists(link)).toBe(true)
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('lifetime left: counts down while the page is open, and an answer not to believe shows nothing', async () => {
    const link = await server.share(TEXT, null)
    let meta: Record<string, unknown> = { hasPassword: false, expiresIn: 300 }
    const { page, errors } = await open(link, {
      async beforeLoad(page) {
        await page.route('**/api/notes/*/meta', (route) =>
          route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(meta) }),
        )
        await page.clock.install()
      },
    })
    await inState(page, 'ready')
    expect(await page.locator('#expiry').textContent()).toBe('It expires in 5 minutes if not revealed.')
    await page.clock.runFor(4 * 60_000)
    await expect.poll(() => page.locator('#expiry').textContent()).toBe('It expires in 1 minute if not revealed.')
    await page.clock.runFor(60_000)
    await expect
      .poll(() => page.locator('#expiry').textContent())
      .toBe('It expires in less than a minute if not revealed.')

    for (const expiresIn of [undefined, -1, 1.5, 86_401, '300', null, { s: 300 }]) {
      meta = { hasPassword: false, expiresIn }
      // Not goto: the same address with its key would only be a jump within the loaded page.
      await page.reload()
      await inState(page, 'ready')
      expect(await page.locator('#expiry').isHidden(), JSON.stringify(expiresIn)).toBe(true)
    }
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('revealing: busy while the note is fetched, and a second press fetches nothing more', async () => {
    const link = await server.share(TEXT, null)
    const { page, errors, opens } = await open(link)
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    // The request still goes to the real server; it is only held back for the screenshots.
    await page.route('**/api/notes/*/open', async (route) => {
      await held
      await route.continue()
    })
    await inState(page, 'ready')
    await page.keyboard.press('Enter')
    await inState(page, 'revealing')
    const button = page.getByRole('button', { name: 'Revealing…' })
    expect(await button.getAttribute('aria-disabled')).toBe('true')
    expect(await page.locator('#reveal-form').getAttribute('aria-busy')).toBe('true')
    await page.keyboard.press('Enter')
    await button.click({ force: true })
    await capture(page, 'revealing')
    release()
    await expectRevealedOnce(page, opens)
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('revealed: the exact text, announced, copied, and the key gone from the address bar', async () => {
    const link = await server.share(TEXT, null)
    const { page, errors } = await open(link)
    await inState(page, 'ready')
    // Keyboard only: the reveal button has focus, Enter reveals, and focus moves to Copy.
    await page.keyboard.press('Enter')
    await inState(page, 'revealed')
    const note = page.getByRole('region', { name: 'Secret note text' })
    expect(await note.textContent()).toBe(TEXT)
    expect(await note.getAttribute('aria-live')).toBe('polite')
    expect(await focusedId(page)).toBe('copy')
    expect(await focusShows(page)).toBe(true)
    await page.keyboard.press('Enter')
    await page.getByRole('button', { name: 'Copied ✓' }).waitFor()
    expect(await page.locator('#copied').textContent()).toBe('Copied to the clipboard.')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(TEXT)
    expect(page.url()).toBe(link.replace(/#.*/, ''))
    expect(
      await page.evaluate(() => [location.hash, localStorage.length, sessionStorage.length, document.cookie]),
    ).toEqual(['', 0, 0, ''])
    expect(await server.exists(link)).toBe(false)
    await capture(page, 'revealed')
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('wrong password: retried against the envelope already fetched, never fetched twice', async () => {
    const link = await server.share(TEXT, 'sesame')
    const { page, errors, opens } = await open(link)
    await inState(page, 'password')
    await page.keyboard.type('sesam')
    await page.keyboard.press('Enter')
    await inState(page, 'wrong-password')
    expect(await page.locator('#reveal-error').textContent()).toBe(
      "⚠ That password doesn't open the note. Try again: the note stays on this page until you close it.",
    )
    expect(await page.getByLabel('Password').getAttribute('aria-invalid')).toBe('true')
    expect(await focusedId(page)).toBe('password')
    // Burned on the server by now: only the page's copy is left.
    expect(await server.exists(link)).toBe(false)
    await capture(page, 'wrong-password')
    // The wrong text is selected, so typing replaces it.
    await page.keyboard.type('sesame')
    await page.keyboard.press('Enter')
    await expectRevealedOnce(page, opens)
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('gone: a note already read, and the useless key is dropped from the address', async () => {
    const link = await server.share(TEXT, null)
    const id = new URL(link).pathname.slice(3)
    expect((await fetch(`${server.base}/api/notes/${id}/open`, { method: 'POST' })).status).toBe(200)
    const { page, errors } = await open(link)
    await inState(page, 'gone')
    expect(await page.locator('#problem-title').textContent()).toContain('This note is gone')
    expect(await page.locator('#problem-text').textContent()).toBe(
      'It was already read, or its time ran out. A note can be read only once; ask the sender for a new one.',
    )
    expect(page.url()).not.toContain('#')
    expect(await page.getByRole('button', { name: 'Try again' }).isHidden()).toBe(true)
    await capture(page, 'gone')
    expect(errors).toEqual([])
    await page.context().close()
  }, 60_000)

  it('damaged link: said before anything is fetched or burned', async () => {
    const link = await server.share(TEXT, null)
    const cases = [
      ['key cut short', link.slice(0, -3)],
      ['key missing', link.replace(/#.*/, '')],
      ['key too long', `${link}AAAA`],
      ['id mangled', link.replace('/n/', '/n/%3Cb%3E')],
    ]
    for (const [what, broken] of cases) {
      const { page, errors } = await open(broken)
      await inState(page, 'damaged-link')
      expect(await page.locator('#problem-title').textContent(), what).toContain('This link is damaged')
      expect(await page.locator('#problem-text').textContent(), what).toMatch(/Nothing was opened/)
      if (what === 'key cut short') await capture(page, 'damaged-link')
      expect(errors, what).toEqual([])
      await page.context().close()
    }
    expect(await server.exists(link)).toBe(true)
  }, 60_000)

  it('a key that does not fit, and a damaged note: said after the burn, without a retry', async () => {
    const { blob } = await server.seal(TEXT, null)
    const otherKey = new URL(await server.share('x', null)).hash
    const cases = [
      { state: 'wrong-key', link: (await server.share(TEXT, null)).replace(/#.*/, otherKey), says: /does not fit/ },
      {
        state: 'damaged-note',
        link: `${server.base}/n/${await server.upload({ ...blob, ciphertext: 'not base64url!' })}${otherKey}`,
        says: /can't be decrypted/,
      },
    ]
    for (const c of cases) {
      const { page, errors } = await open(c.link)
      await inState(page, 'ready')
      await page.keyboard.press('Enter')
      await inState(page, c.state)
      expect(await page.locator('#problem-text').textContent(), c.state).toMatch(c.says)
      expect(await page.getByRole('button', { name: 'Try again' }).isHidden()).toBe(true)
      expect(page.url()).not.toContain('#')
      await capture(page, c.state)
      expect(errors, c.state).toEqual([])
      await page.context().close()
    }
  }, 60_000)

  it('server unreachable: says so, and "Try again" goes back to the server', async () => {
    const own = await startNoteServer()
    const link = await own.share(TEXT, null)
    const { page, errors } = await open(link)
    await inState(page, 'ready')
    expect(await own.stop()).toBe(0)
    await page.keyboard.press('Enter')
    await inState(page, 'unreachable')
    expect(await page.locator('#problem-title').textContent()).toContain("Can't reach the note server")
    expect(await page.locator('#problem-text').textContent()).toBe('Check your connection and try again.')
    await capture(page, 'unreachable')
    // Back on the same address, without the note (it lived in the old server's memory).
    const again = await startNoteServer(Number(new URL(link).port))
    await page.getByRole('button', { name: 'Try again' }).click()
    await inState(page, 'gone')
    expect(errors).toEqual([])
    await page.context().close()
    await again.stop()
  }, 60_000)

  it('server busy: its storage is down, so it answers but turns the reveal away', async () => {
    const redis = await startRedis()
    const own = await startNoteServer(0, ['--redis', redis.address])
    try {
      const link = await own.share(TEXT, null)
      const { page, errors } = await open(link)
      await inState(page, 'ready')
      await redis.stop()
      await page.keyboard.press('Enter')
      await inState(page, 'server-busy')
      expect(await page.locator('#problem-title').textContent()).toContain("The note server can't answer right now")
      expect(await page.getByRole('button', { name: 'Try again' }).isVisible()).toBe(true)
      await capture(page, 'server-busy')
      expect(errors).toEqual([])
      await page.context().close()
    } finally {
      await own.stop()
      await redis.stop()
    }
  }, 60_000)

  it('JavaScript off: a noscript message and nothing else', async () => {
    const link = await server.share(TEXT, null)
    const { page } = await open(link, { javaScriptEnabled: false })
    // Locators skip <noscript>; ask the layout instead.
    const shown = await page.evaluate(() => {
      const heading = document.querySelector('noscript h1')
      return heading && heading.getBoundingClientRect().height > 0 ? heading.textContent : null
    })
    expect(shown).toBe('Turn on JavaScript to read this note')
    expect(await page.locator('.state:visible').count()).toBe(0)
    await capture(page, 'noscript')
    expect(await server.exists(link)).toBe(true)
    await page.context().close()
  }, 60_000)
})
