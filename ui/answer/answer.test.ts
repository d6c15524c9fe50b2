// The answer page in Chromium against the real note server, on Redis: a request made as the app
// makes it, answered in the browser, the answer opened with the requester's key; a second answer
// refused; failures that keep the text; the page off; and Redis scanned for anything it must
// never hold.
import { spawnSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { tmpdir } from 'node:os'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Browser } from 'playwright-core'
import { launchChromium, openReader, startNoteServer, startRedis, type NoteServer } from '../reader/harness'
import { encodeRequestFragment, generateRequestKeyPair, openAnswer } from '../shared/request-crypto'

const ASKED = 'the staging database password'
const SECRET = 'p4ss wörd ✓ 😀\n  second line'
const SHOTS = join(process.env.HUSHLET_SCREENSHOTS ?? join(tmpdir(), 'hushlet-screenshots'), 'answer')

let browser: Browser
let redis: Awaited<ReturnType<typeof startRedis>>
let server: NoteServer

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true })
  browser = await launchChromium()
  redis = await startRedis()
  server = await startNoteServer(0, ['--redis', redis.address, '--rate-limit', '0'])
}, 60_000)

afterAll(async () => {
  await server?.stop()
  await redis?.stop()
  await browser?.close()
})

// A request as the app registers it, and its link.
async function request(base: string, text = ASKED) {
  const res = await fetch(`${base}/api/requests`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ ttlSeconds: 300 }),
  })
  expect(res.status).toBe(201)
  const { id, receipt } = (await res.json()) as { id: string; receipt: string }
  const keys = await generateRequestKeyPair()
  return { id, receipt, keys, link: `${base}/r/${id}#${encodeRequestFragment(keys.publicKeyRaw, text)}` }
}

// Every key and value in the Redis, as text.
function redisDump(): string {
  const cli = (...args: string[]) =>
    spawnSync('redis-cli', ['-u', `redis://${redis.address}`, '--raw', ...args], { encoding: 'latin1' }).stdout
  const keys = cli('--scan').split('\n').filter(Boolean)
  return keys.map((key) => `${key}\n${cli('GET', key)}`).join('\n')
}

const state = (page: import('playwright-core').Page) => page.evaluate(() => document.body.dataset.state ?? '')

describe('the answer page', () => {
  it('shows the request, seals the answer for the requester alone, and takes one answer only', async () => {
    const { id, receipt, keys, link } = await request(server.base)
    const { page, errors } = await openReader(browser, link)
    await expect.poll(() => state(page)).toBe('ready')
    expect(await page.locator('#asked').textContent()).toBe(ASKED)
    expect(await page.locator('#server').textContent()).toBe(server.base)
    // The field has the focus, and Ctrl+Enter sends from it.
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('secret')
    await page.locator('#secret').fill(SECRET)
    await page.keyboard.press('Control+Enter')
    await expect.poll(() => state(page)).toBe('sent')
    expect(await page.locator('#outcome-title').textContent()).toContain('Your secret was sent')
    expect(await page.locator('#outcome-text').textContent()).toContain('Only the person who asked can read it')
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('outcome-title')
    expect(page.url()).toBe(link.replace(/#.*/, ''))
    await page.screenshot({ path: join(SHOTS, 'sent.png') })

    // What the store holds: the sealed answer, and nothing of the secret, the key or the question.
    const held = redisDump()
    const raw = Buffer.from(keys.publicKeyRaw)
    for (const secret of [SECRET, ASKED, raw.toString('base64url'), raw.toString('base64'), raw.toString('latin1')])
      expect(held.includes(secret), secret.slice(0, 12)).toBe(false)
    expect(held).toContain(`hushlet:request:${id}`)

    // Only the requester's key opens it, and the fetch deletes it.
    const fetched = await fetch(`${server.base}/api/requests/${id}/answer`, { headers: { authorization: `Bearer ${receipt}` } })
    expect(fetched.status).toBe(200)
    const { blob } = (await fetched.json()) as { blob: string }
    expect(await openAnswer(keys.privateKeyPkcs8, id, blob)).toBe(SECRET)
    expect(redisDump()).not.toContain(blob.slice(0, 40))

    // The same link again: the request took its answer.
    const again = await openReader(browser, link)
    await expect.poll(() => state(again.page)).toBe('ready')
    await again.page.locator('#secret').fill('a second answer')
    await again.page.getByRole('button', { name: 'Send securely' }).click()
    await expect.poll(() => state(again.page)).toBe('answered')
    expect(await again.page.locator('#outcome-title').textContent()).toContain('This request was already answered')
    expect([...errors, ...again.errors]).toEqual([])
    await page.close()
    await again.page.close()
  }, 60_000)

  it('keeps the text through a busy send and a failed one, and says when a request is gone', async () => {
    const { id, receipt, link } = await request(server.base)
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    let fail = true
    const { page, errors } = await openReader(browser, link, {}, (p) =>
      p.route('**/answer', async (route) => {
        await held
        if (fail) await route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"down"}' })
        else await route.continue()
      }),
    )
    await expect.poll(() => state(page)).toBe('ready')
    await page.locator('#secret').fill(SECRET)
    await page.locator('#send').click()
    await expect.poll(() => state(page)).toBe('sending')
    expect(await page.locator('#send').getAttribute('aria-disabled')).toBe('true')
    expect(await page.locator('#send-label').textContent()).toBe('Sending…')
    release()
    await expect.poll(() => state(page)).toBe('ready')
    expect(await page.locator('#send-error').textContent()).toMatch(/can't take the answer right now/)
    expect(await page.locator('#secret').inputValue()).toBe(SECRET)

    // Cancelled meanwhile: the next send finds it gone.
    fail = false
    const cancel = await fetch(`${server.base}/api/requests/${id}`, { method: 'DELETE', headers: { authorization: `Bearer ${receipt}` } })
    expect(cancel.status).toBe(204)
    await page.locator('#send').click()
    await expect.poll(() => state(page)).toBe('gone')

    // A link cut short is damaged before anything is sent.
    const cut = await openReader(browser, link.slice(0, link.lastIndexOf('.') - 4))
    await expect.poll(() => state(cut.page)).toBe('damaged-link')
    expect([...errors, ...cut.errors]).toEqual([])
    await page.close()
    await cut.page.close()
  }, 60_000)

  it('fits a 320-pixel screen in both themes, and says what it needs without JavaScript', async () => {
    const { link } = await request(server.base, 'x'.repeat(200))
    for (const colorScheme of ['dark', 'light'] as const) {
      const { page } = await openReader(browser, link, { viewport: { width: 320, height: 640 }, colorScheme })
      await expect.poll(() => state(page)).toBe('ready')
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(320)
      await page.screenshot({ path: join(SHOTS, `ready-320-${colorScheme}.png`), fullPage: true })
      await page.close()
    }
    const { page } = await openReader(browser, link, { javaScriptEnabled: false })
    expect(await page.locator('noscript').textContent()).toContain('Turn on JavaScript to answer this request')
    await page.close()
  }, 60_000)

  it('is off, with the sharing page, when the server turns its pages off', async () => {
    const off = await startNoteServer(0, ['--create-page', 'off'])
    try {
      const { link } = await request(off.base)
      const { page } = await openReader(browser, link)
      expect(await page.locator('h1').first().textContent()).toBe("This server doesn't take answers in the browser")
      expect(await page.locator('#secret').count()).toBe(0)
      await page.close()
    } finally {
      await off.stop()
    }
  }, 60_000)
})
