// Notes sealed by the app's own page go up to a real hushlet-noteserver, then come back through
// hushlet-open and through the reader page in Chromium.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { hushletOpen, launchChromium, openReader, startNoteServer, type NoteServer } from './harness'

const OPEN_BIN = process.env.HUSHLET_OPEN ?? ''
const TEXT = 'Ünïcode ✓ — 😀 and 中文\nsecond line, trailing spaces  \n\ttab'

let server: NoteServer
let base = ''
let browser: Browser

beforeAll(async () => {
  if (!OPEN_BIN) throw new Error('HUSHLET_OPEN must name the built hushlet-open')
  server = await startNoteServer()
  base = server.base
  browser = await launchChromium()
}, 60_000)

afterAll(async () => {
  await browser?.close()
  // SIGTERM is an orderly stop, not a crash.
  if (server) expect(await server.stop()).toBe(0)
})

const upload = (blob: unknown) => server.upload(blob)
const share = (text: string, password: string | null) => server.share(text, password)

describe('hushlet-open', () => {
  it.each([
    ['without a password', null],
    ['with a password', 'correct horse'],
    ['with a one-space password', ' '],
  ])('opens a note sealed by the page %s', async (_, password) => {
    const link = await share(TEXT, password)
    expect(link.startsWith(`${base}/n/`)).toBe(true)
    const opened = hushletOpen([link], password === null ? '' : `${password}\n`)
    expect(opened).toMatchObject({ code: 0, out: TEXT })
    expect(hushletOpen([link], password === null ? '' : `${password}\n`).code).toBe(3)
  }, 30_000)

  it('tells each failure apart by exit status', async () => {
    const keyLink = await share(TEXT, null)
    const keylessLink = (await share(TEXT, null)).replace(/#.*/, '')
    const otherKey = new URL(await share('x', null)).hash.slice(1)
    const pwLink = await share(TEXT, 'right')
    const { blob } = await server.seal(TEXT, null)
    const damagedId = await upload({ ...blob, ciphertext: 'not base64url!' })
    const closedPort = 'http://127.0.0.1:9/n/AAAAAAAAAAAAAAAAAAAAAA#AAAAAAAAAAAAAAAAAAAAAA'
    const cases: { what: string; args: string[]; input?: string; code: number; says: RegExp }[] = [
      { what: 'no link', args: [], code: 2, says: /usage/ },
      { what: 'no password given', args: [pwLink], input: '', code: 2, says: /needs a password/ },
      { what: 'an empty password', args: [pwLink], input: '\n', code: 2, says: /needs a password/ },
      { what: 'wrong key', args: [keyLink.replace(/#.*/, `#${otherKey}`)], code: 4, says: /key/ },
      { what: 'wrong password', args: [pwLink], input: 'wrong\n', code: 5, says: /wrong password/ },
      { what: 'burned by the wrong password', args: [pwLink], input: 'right\n', code: 3, says: /gone/ },
      { what: 'a damaged key', args: [keyLink.slice(0, -3)], code: 6, says: /not a Hushlet link/ },
      { what: 'not a link', args: ['ftp://example/n/x'], code: 6, says: /not a Hushlet link/ },
      { what: 'a key link without its key', args: [keylessLink], code: 6, says: /key/ },
      { what: 'a damaged envelope', args: [`${base}/n/${damagedId}#${otherKey}`], code: 6, says: /damaged/ },
      { what: 'an unknown note', args: [`${base}/n/AAAAAAAAAAAAAAAAAAAAAA#${otherKey}`], code: 3, says: /gone/ },
      { what: 'no server', args: [closedPort], code: 7, says: /network error/ },
    ]
    for (const c of cases) {
      const run = hushletOpen(c.args, c.input)
      expect({ what: c.what, code: run.code, out: run.out }).toEqual({ what: c.what, code: c.code, out: '' })
      expect(run.err, c.what).toMatch(c.says)
    }
  }, 60_000)

  it('fetches from --server when the link names another host', async () => {
    const link = await share(TEXT, null)
    const elsewhere = link.replace(base, 'https://notes.invalid')
    expect(hushletOpen(['--server', base, elsewhere])).toMatchObject({ code: 0, out: TEXT })
  })
})

describe('reader page', () => {
  it('reveals a key note only when asked, once', async () => {
    const link = await share(TEXT, null)
    const { page, errors } = await openReader(browser, link)
    await page.locator('#reveal').waitFor()
    // Loading the page did not burn the note: a second look still offers it.
    await page.reload()
    await page.locator('#reveal').click()
    await page.locator('#note').waitFor()
    expect(await page.locator('#note-text').textContent()).toBe(TEXT)
    await page.locator('#copy').click()
    await page.locator('#copy', { hasText: 'Copied ✓' }).waitFor()

    await page.reload()
    await page.locator('#problem-title', { hasText: /This note is gone/ }).waitFor()
    expect(errors).toEqual([])
    await page.close()
  }, 30_000)

  it('asks for the password before burning, and lets a mistyped one be retried', async () => {
    const link = await share(TEXT, 'sesame')
    expect(link).not.toContain('#')
    const { page, errors } = await openReader(browser, link)
    await page.locator('#reveal').click()
    await page.locator('#reveal-error', { hasText: /Enter the password/ }).waitFor()
    await page.locator('#password').fill('sesam')
    await page.locator('#reveal').click()
    await page.locator('#reveal-error', { hasText: /That password doesn't open the note/ }).waitFor()
    // Burned by now: the retry works from the envelope the page kept.
    expect(hushletOpen([link], 'sesame\n').code).toBe(3)
    await page.locator('#password').fill('sesame')
    await page.locator('#reveal').click()
    await page.locator('#note').waitFor()
    expect(await page.locator('#note-text').textContent()).toBe(TEXT)
    expect(errors).toEqual([])
    await page.close()
  }, 30_000)

  it('calls a damaged link damaged without burning the note', async () => {
    const link = await share(TEXT, null)
    for (const broken of [link.slice(0, -2), link.replace(/#.*/, '')]) {
      const { page, errors } = await openReader(browser, broken)
      await page.locator('#problem-title', { hasText: /This link is damaged/ }).waitFor()
      await page.locator('#reveal').waitFor({ state: 'hidden' })
      expect(errors).toEqual([])
      await page.close()
    }
    expect(hushletOpen([link])).toMatchObject({ code: 0, out: TEXT })
  }, 30_000)
})
