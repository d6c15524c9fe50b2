// hushlet-open against a note server that answers what no honest one would: an envelope nested
// deeper than any parser's stack, and metadata that lies about the password.
import { spawn } from 'node:child_process'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sealNote } from '../shared/envelope'

const OPEN_BIN = process.env.HUSHLET_OPEN ?? ''
const ID = 'AAAAAAAAAAAAAAAAAAAAAA'
const TEXT = 'the lying server still gets its note read ✓'

// What the fake server answers to the metadata and the open request; `opened` counts the burns.
let answers = { meta: '', open: '' }
let opened = 0
let server: Server
let base = ''

beforeAll(async () => {
  if (!OPEN_BIN) throw new Error('HUSHLET_OPEN must name the built program')
  server = createServer((req, res) => {
    res.setHeader('content-type', 'application/json')
    if (req.method === 'GET' && req.url === `/api/notes/${ID}/meta`) return res.end(answers.meta)
    if (req.method === 'POST' && req.url === `/api/notes/${ID}/open`) {
      opened += 1
      return res.end(answers.open)
    }
    res.statusCode = 404
    res.end('{"error":"Not found"}')
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())))

// Asynchronous, so this process's fake server can answer while the tool runs.
function hushletOpen(link: string, input: string) {
  return new Promise<{ code: number | null; signal: string | null; out: string; err: string }>((resolve) => {
    const child = spawn(OPEN_BIN, [link], { stdio: ['pipe', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    child.stdout.on('data', (d: Buffer) => (out += d.toString()))
    child.stderr.on('data', (d: Buffer) => (err += d.toString()))
    child.on('close', (code, signal) => resolve({ code, signal, out, err }))
    child.stdin.end(input)
  })
}

describe('hushlet-open against a hostile note server', () => {
  it('refuses answers nested 200000 deep as malformed, without a crash', async () => {
    const deep = '['.repeat(200_000) + ']'.repeat(200_000)
    const key = (await sealNote('x', null)).keyB64!
    const cases = [
      { what: 'the envelope', meta: '{"hasPassword":false}', open: `{"blob":${deep}}`, burns: 1 },
      { what: 'a member of the envelope', meta: '{"hasPassword":false}', open: `{"blob":{"kdf":${deep}}}`, burns: 1 },
      { what: 'the metadata', meta: `{"hasPassword":${deep}}`, open: '{}', burns: 0 },
    ]
    for (const c of cases) {
      answers = { meta: c.meta, open: c.open }
      opened = 0
      const run = await hushletOpen(`${base}/n/${ID}#${key}`, '')
      expect({ what: c.what, code: run.code, signal: run.signal, out: run.out, burns: opened }).toEqual({
        what: c.what,
        code: 6,
        signal: null,
        out: '',
        burns: c.burns,
      })
      expect(run.err, c.what).toMatch(/nested more than 32 levels/)
    }
  }, 30_000)

  it('opens a password note the metadata denied when the password comes, and says what happened when not', async () => {
    const { blob } = await sealNote(TEXT, 'sesame')
    const key = (await sealNote('x', null)).keyB64!
    answers = { meta: '{"hasPassword":false}', open: JSON.stringify({ blob }) }

    const withPassword = await hushletOpen(`${base}/n/${ID}#${key}`, 'sesame\n')
    expect(withPassword).toMatchObject({ code: 0, out: TEXT })

    const without = await hushletOpen(`${base}/n/${ID}#${key}`, '')
    expect(without).toMatchObject({ code: 7, out: '' })
    expect(without.err).toMatch(/said this note needs no password, but it does; the note is burned now/)
  }, 60_000)
})
