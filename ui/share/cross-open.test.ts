// Every maker's notes open in every reader, with and without a password, and the exact text comes
// back: the makers agree on the envelope byte for byte where it matters.
import { spawnSync } from 'node:child_process'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import {
  createOnSharingPage,
  hushletOpen,
  launchChromium,
  openReader,
  revealInReader,
  startNoteServer,
  type NoteServer,
} from '../reader/harness'

// White space at both ends, a tab, line breaks, and characters of every UTF-8 length.
const TEXT = '  first line\nsecond\ttabbed ✓ Ünïcode 中文 😀\n\n  trailing  \n'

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

type Maker = (text: string, password: string | null) => Promise<string>

const makers: Record<string, Maker> = {
  "the app's page": (text, password) => server.share(text, password),
  'hushlet-send': async (text, password) => {
    const bin = process.env.HUSHLET_SEND
    if (!bin) throw new Error('HUSHLET_SEND must name the built hushlet-send')
    // --raw: the text's exact bytes, its final line ending too; the password is the first line.
    const args = ['--server', server.base, '--raw', ...(password === null ? [] : ['--password-stdin'])]
    const input = password === null ? text : `${password}\n${text}`
    const run = spawnSync(bin, args, { input, encoding: 'utf8', timeout: 30_000 })
    expect({ code: run.status, err: run.stderr }).toEqual({ code: 0, err: '' })
    return run.stdout.trimEnd()
  },
  'the sharing page': async (text, password) => {
    const { page, errors } = await openReader(browser, `${server.base}/`)
    const link = await createOnSharingPage(page, text, password)
    expect(errors).toEqual([])
    await page.close()
    return link
  },
}

const readers: Record<string, (link: string, password: string | null) => Promise<string>> = {
  'the reader page': async (link, password) => {
    const { page, errors } = await openReader(browser, link)
    const text = await revealInReader(page, link, password)
    expect(errors).toEqual([])
    await page.close()
    return text
  },
  'hushlet-open': async (link, password) => {
    const run = hushletOpen([link], password === null ? '' : `${password}\n`)
    expect(run.err).toBe('')
    return run.out
  },
}

const cases = Object.keys(makers).flatMap((maker) =>
  [null, 'pässword 1'].flatMap((password) => Object.keys(readers).map((reader) => ({ maker, password, reader }))),
)

describe('cross-opening', () => {
  it.each(cases)('$maker → $reader, password $password', async ({ maker, password, reader }) => {
    const link = await makers[maker](TEXT, password)
    expect(link.startsWith(`${server.base}/n/`)).toBe(true)
    expect(link.includes('#')).toBe(password === null)
    expect(await readers[reader](link, password)).toBe(TEXT)
    expect(await server.exists(link)).toBe(false)
  }, 60_000)
})

describe('reader page', () => {
  it('offers a reply once the note is revealed, on this server’s sharing page', async () => {
    const link = await server.share(TEXT, null)
    const { page, errors } = await openReader(browser, link)
    await page.locator('#reveal').waitFor()
    expect(await page.getByRole('link', { name: 'Reply with a secret' }).isVisible()).toBe(false)
    await revealInReader(page, link, null)
    await page.getByRole('link', { name: 'Reply with a secret' }).click()
    await page.getByRole('button', { name: 'Create secure link' }).waitFor()
    expect(page.url()).toBe(`${server.base}/`)
    expect(errors).toEqual([])
    await page.close()
  }, 30_000)
})
