// What the reader's browser tests share: a real hushlet-noteserver on a free loopback port, notes
// sealed by the app's own page code, and a headless Chromium.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import { request } from 'node:http'
import { createServer, type AddressInfo } from 'node:net'
import { vi } from 'vitest'
import type { Browser, BrowserContextOptions, Page } from 'playwright-core'
export { launchChromium } from '../scripts/chromium.mjs'

export interface NoteServer {
  base: string
  upload(blob: unknown): Promise<string>
  seal: (typeof import('../shared/envelope'))['sealNote']
  // A share link for `text`, sealed exactly as the app seals it.
  share(text: string, password: string | null): Promise<string>
  // Whether the note behind a link is still there, asked without consuming it.
  exists(link: string): Promise<boolean>
  // Ends the server; resolves to its exit status.
  stop(): Promise<number | null>
}

// One connection per call. The tests block the event loop in spawnSync for seconds, and a pooled
// keep-alive connection that the server closed meanwhile would be reused before its close is seen.
function call(method: string, url: string, body?: string): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'content-type': 'application/json' }
    const req = request(url, { method, agent: false, headers }, (res) => {
      let text = ''
      res.setEncoding('utf8')
      res.on('data', (chunk: string) => (text += chunk))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, text }))
    })
    req.on('error', reject)
    req.end(body)
  })
}

// `extra` adds server options, such as a Redis store.
export async function startNoteServer(port = 0, extra: string[] = []): Promise<NoteServer> {
  const bin = process.env.HUSHLET_NOTESERVER
  if (!bin) throw new Error('HUSHLET_NOTESERVER must name the built server')
  const server: ChildProcess = spawn(bin, ['--port', String(port), ...extra], { stdio: ['ignore', 'ignore', 'pipe'] })
  const base = await new Promise<string>((resolve, reject) => {
    let seen = ''
    server.stderr!.on('data', (chunk: Buffer) => {
      seen += chunk.toString()
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen)
      if (m) resolve(m[1])
    })
    server.on('exit', () => reject(new Error(`server exited: ${seen}`)))
  })
  // The page's links point at its build-time base; here that is the server just started.
  vi.stubEnv('VITE_NOTE_SERVER', base)
  vi.resetModules()
  const seal = await import('../shared/envelope')

  async function upload(blob: unknown): Promise<string> {
    const res = await call('POST', `${base}/api/notes`, JSON.stringify({ blob, ttlSeconds: 300 }))
    if (res.status !== 201) throw new Error(`upload answered ${res.status}`)
    return (JSON.parse(res.text) as { id: string }).id
  }

  return {
    base,
    upload,
    seal: seal.sealNote,
    async share(text, password) {
      const { blob, keyB64 } = await seal.sealNote(text, password)
      return seal.buildShareLink(await upload(blob), keyB64)
    },
    async exists(link) {
      const id = new URL(link).pathname.replace(/^\/n\//, '')
      return (await call('GET', `${base}/api/notes/${id}/meta`)).status === 200
    },
    stop() {
      if (server.exitCode !== null) return Promise.resolve(server.exitCode)
      const exited = new Promise<number | null>((resolve) => server.on('exit', resolve))
      server.kill('SIGTERM')
      return exited
    },
  }
}

// The reader page on `link`, in a context of its own, collecting script errors and content security
// policy violations: the page must run clean under the server's policy. `beforeLoad` runs before the
// page is loaded, to hold back or answer its requests.
export async function openReader(
  browser: Browser,
  link: string,
  options: BrowserContextOptions = {},
  beforeLoad?: (page: Page) => Promise<unknown>,
): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage(options)
  page.setDefaultTimeout(10_000)
  const errors: string[] = []
  page.on('console', (msg) => {
    if (msg.text().includes('Content Security Policy')) errors.push(msg.text())
  })
  page.on('pageerror', (err) => errors.push(err.message))
  await beforeLoad?.(page)
  await page.goto(link)
  return { page, errors }
}

// A throwaway redis-server on a free loopback port, nothing saved to disk.
export async function startRedis(): Promise<{ address: string; stop(): Promise<void> }> {
  const port = await new Promise<number>((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as AddressInfo
      probe.close(() => resolve(port))
    })
  })
  const redis = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  await new Promise<void>((resolve, reject) => {
    let seen = ''
    redis.stdout!.on('data', (chunk: Buffer) => {
      seen += chunk.toString()
      if (seen.includes('Ready to accept connections')) resolve()
    })
    redis.on('exit', () => reject(new Error(`redis-server exited: ${seen}`)))
  })
  return {
    address: `127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((resolve) => {
        if (redis.exitCode !== null || redis.signalCode !== null) return resolve()
        redis.on('exit', () => resolve())
        redis.kill('SIGKILL')
      }),
  }
}

// hushlet-open on `args`, with `input` on its standard input (a password line).
export function hushletOpen(args: string[], input = ''): { code: number | null; out: string; err: string } {
  const bin = process.env.HUSHLET_OPEN
  if (!bin) throw new Error('HUSHLET_OPEN must name the built hushlet-open')
  const run = spawnSync(bin, args, { input, encoding: 'utf8', timeout: 30_000 })
  return { code: run.status, out: run.stdout, err: run.stderr }
}

// A note made on the sharing page at `base` (already loaded in `page`); its link as the page shows it.
export async function createOnSharingPage(page: Page, text: string, password: string | null): Promise<string> {
  await page.locator('#content').fill(text)
  await page.getByLabel('Password (optional)').fill(password ?? '')
  await page.getByRole('button', { name: 'Create secure link' }).click()
  return page.locator('#link').inputValue()
}

// The reader page reveals `link` (with its password); the text it shows.
export async function revealInReader(page: Page, link: string, password: string | null): Promise<string> {
  await page.goto(link)
  if (password !== null) await page.locator('#password').fill(password)
  await page.locator('#reveal').click()
  await page.locator('#note').waitFor()
  return (await page.locator('#note-text').textContent()) ?? ''
}
