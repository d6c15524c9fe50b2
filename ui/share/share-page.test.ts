// The sharing page in Chromium against the real note server: a note made, copied, opened by
// hushlet-open while the page watches, burned; failures that keep the text; the page turned off.
import { mkdirSync } from 'node:fs'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser, Page } from 'playwright-core'
import {
  createOnSharingPage,
  hushletOpen,
  launchChromium,
  openReader,
  startNoteServer,
  type NoteServer,
} from '../reader/harness'

const TEXT = 'db password: ✓ Ünïcode 😀\n  indented, trailing  \n'
const SHOTS = process.env.HUSHLET_SCREENSHOTS

let server: NoteServer
let browser: Browser

beforeAll(async () => {
  server = await startNoteServer()
  browser = await launchChromium()
}, 60_000)

afterAll(async () => {
  await browser?.close()
  if (server) expect(await server.stop()).toBe(0)
})

async function sharingPage(base = server.base, options = {}) {
  const opened = await openReader(browser, `${base}/`, { permissions: ['clipboard-read', 'clipboard-write'], ...options })
  await opened.page.getByRole('button', { name: 'Create secure link' }).waitFor()
  return opened
}

const stateText = (page: Page) => page.locator('#state-text')

describe('sharing page', () => {
  it('makes a note, copies its link, shows it opened, and burns the next one', async () => {
    const { page, errors } = await sharingPage()
    // The app's default lifetime is preselected; another is taken.
    const lifetime = page.getByLabel('Self-destruct after')
    expect(await lifetime.inputValue()).toBe('86400')
    await lifetime.selectOption({ label: '15 minutes' })
    const link = await createOnSharingPage(page, TEXT, null)
    expect(link).toMatch(new RegExp(`^${server.base}/n/[A-Za-z0-9_-]{22}#[A-Za-z0-9_-]{22}$`))
    await page.getByRole('heading', { name: 'Your secure link' }).waitFor()
    expect(await stateText(page).textContent()).toBe('Unread — expires in 15 minutes')
    await page.getByRole('button', { name: 'Copy' }).click()
    await page.getByRole('button', { name: 'Copied ✓' }).waitFor()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(link)
    await page.getByRole('button', { name: 'Show QR code' }).click()
    await page.getByRole('img', { name: 'QR code of the link' }).waitFor()

    // The receipt is in the tab's storage, never in an address; the key is nowhere but the link.
    const key = new URL(link).hash.slice(1)
    const stored = await page.evaluate(() => JSON.stringify(sessionStorage))
    expect(stored).toMatch(/"receipt\\?":\\?"[A-Za-z0-9_-]{22}/)
    expect(stored).not.toContain(key)
    expect(page.url()).toBe(`${server.base}/`)

    // The open reaches the page through its held receipt wait.
    expect(hushletOpen([link])).toMatchObject({ code: 0, out: TEXT })
    await stateText(page).filter({ hasText: /^Opened \d\d:\d\d, within a minute of sharing$/ }).waitFor({ timeout: 5000 })
    // A reload keeps the note's state, not its link.
    await page.reload()
    await stateText(page).filter({ hasText: /^Opened / }).waitFor()
    expect(await page.locator('#link').count()).toBe(0)

    await page.getByRole('button', { name: 'Share another secret' }).click()
    const second = await createOnSharingPage(page, TEXT, 'sesame')
    expect(second).not.toContain('#')
    await page.getByRole('button', { name: 'Burn now' }).click()
    // The question starts on the harmless answer.
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Keep')
    await page.getByRole('button', { name: 'Burn', exact: true }).click()
    await stateText(page).filter({ hasText: 'Burned — the link no longer opens' }).waitFor()
    expect(await server.exists(second)).toBe(false)
    expect(hushletOpen([second], 'sesame\n').code).toBe(3)
    expect(errors).toEqual([])
    await page.close()
  }, 60_000)

  it('keeps the text and password after bad input and server failures', async () => {
    const { page, errors } = await sharingPage()
    const cases: { what: string; text: string; answer?: (page: Page) => Promise<unknown>; says: string }[] = [
      { what: 'nothing written', text: ' \n\t', says: 'Write something first.' },
      { what: 'over the limit', text: 'x'.repeat(100001), says: 'Note is too long.' },
      {
        what: 'a refusal',
        text: TEXT,
        answer: (p) =>
          p.route('**/api/notes', (r) =>
            r.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"Note storage is full: try again later"}' }),
          ),
        says: 'The server did not store the note. Note storage is full: try again later.',
      },
      {
        what: 'an answer that is not ours',
        text: TEXT,
        answer: (p) => p.route('**/api/notes', (r) => r.fulfill({ status: 201, contentType: 'application/json', body: '{"id":1e400}' })),
        says: 'The note server gave an answer this page does not understand.',
      },
      { what: 'no connection', text: TEXT, answer: (p) => p.route('**/api/notes', (r) => r.abort()), says: 'Could not reach the note server. Check your connection and try again.' },
    ]
    for (const c of cases) {
      await page.unrouteAll()
      await c.answer?.(page)
      await page.locator('#content').fill(c.text)
      await page.getByLabel('Password (optional)').fill('pw')
      await page.getByRole('button', { name: 'Create secure link' }).click()
      await page.getByRole('alert').filter({ hasText: c.says }).waitFor()
      expect({ what: c.what, text: await page.locator('#content').inputValue() }).toEqual({ what: c.what, text: c.text })
      expect(await page.getByLabel('Password (optional)').inputValue(), c.what).toBe('pw')
    }
    // Once the server answers again, the same text goes through.
    await page.unrouteAll()
    await page.getByRole('button', { name: 'Create secure link' }).click()
    await page.getByRole('heading', { name: 'Your secure link' }).waitFor()
    expect(errors).toEqual([])
    await page.close()
  }, 60_000)

  it('fits a phone and a desktop in both themes, busy while it seals', async () => {
    for (const colorScheme of ['dark', 'light'] as const) {
      for (const [width, height] of [
        [320, 640],
        [1280, 800],
      ]) {
        const { page, errors } = await sharingPage(server.base, { viewport: { width, height }, colorScheme })
        await page.locator('#content').fill(TEXT)
        // Held so the busy state can be seen.
        let release!: () => void
        const held = new Promise<void>((r) => (release = r))
        await page.route('**/api/notes', async (r) => (await held, r.continue()))
        await page.getByRole('button', { name: 'Create secure link' }).click()
        const busy = page.getByRole('button', { name: 'Encrypting…' })
        await busy.waitFor()
        expect(await busy.getAttribute('aria-busy')).toBe('true')
        if (SHOTS) await shot(page, `busy-${colorScheme}-${width}`)
        release()
        await page.getByRole('heading', { name: 'Your secure link' }).waitFor()
        // Nothing wider than the window: no sideways scrolling on a 320 px phone.
        expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width)
        if (SHOTS) await shot(page, `result-${colorScheme}-${width}`)
        expect(errors).toEqual([])
        await page.close()
      }
    }
  }, 90_000)

  it('says how notes are made when the server has it turned off, with the API unchanged', async () => {
    const off = await startNoteServer(0, ['--create-page', 'off'])
    try {
      const res = await fetch(`${off.base}/`)
      expect(res.status).toBe(200)
      expect(res.headers.get('content-security-policy')).toContain("default-src 'none'")
      expect(res.headers.get('referrer-policy')).toBe('no-referrer')
      const { page, errors } = await openReader(browser, `${off.base}/`)
      await page.getByRole('heading', { name: 'Notes on this server are made with the Hushlet app' }).waitFor()
      expect(await page.locator('textarea').count()).toBe(0)
      expect(errors).toEqual([])
      await page.close()
      const link = await off.share(TEXT, null)
      expect(hushletOpen([link])).toMatchObject({ code: 0, out: TEXT })
    } finally {
      await off.stop()
    }
  }, 60_000)
})

async function shot(page: Page, name: string) {
  const dir = `${SHOTS}/share`
  mkdirSync(dir, { recursive: true })
  await page.screenshot({ path: `${dir}/${name}.png`, fullPage: true })
}
