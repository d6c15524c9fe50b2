// The sharing page's server calls against answers a hostile or broken server could give, and the
// receipt watch's pacing: one wait at a time, no tight loop, and it ends with the note.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { RetryLater, ServerError, burnNote, createNote, parseReceipt, type ReceiptState } from './api'
import { watchReceipt } from './tracking'
import type { Envelope } from '../shared/envelope'

const ID = 'AAAAAAAAAAAAAAAAAAAAAA'
const blob = { v: 1, hasPassword: false } as unknown as Envelope

function answer(status: number, body: string, headers: Record<string, string> = {}) {
  vi.stubGlobal('fetch', vi.fn(async () => new Response(status === 204 ? null : body, { status, headers })))
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('createNote', () => {
  it('takes an id and receipt of the server’s form, nothing else', async () => {
    answer(201, JSON.stringify({ id: ID, receipt: ID }))
    await expect(createNote(blob, 300)).resolves.toEqual({ id: ID, receipt: ID })
    const [url, init] = vi.mocked(fetch).mock.calls[0]
    expect(url).toBe('/api/notes')
    expect(JSON.parse(String(init!.body))).toEqual({ blob, ttlSeconds: 300 })
  })

  it.each([
    ['a refusal names its reason', 429, '{"error":"Too many requests: try again in 12 seconds"}', 'The server did not store the note. Too many requests: try again in 12 seconds.'],
    ['a refusal without one names its status', 502, '<html>bad gateway</html>', 'The server did not store the note. It answered 502.'],
    ['an odd error member is not shown', 503, '{"error":{"x":1}}', 'The server did not store the note. It answered 503.'],
    ['a huge answer is not read as one', 201, JSON.stringify({ id: ID, receipt: ID, pad: 'x'.repeat(20000) }), 'The note server gave an answer this page does not understand.'],
    ['an id of another form', 201, JSON.stringify({ id: '../../etc', receipt: ID }), 'The note server gave an answer this page does not understand.'],
    ['a number for the receipt', 201, JSON.stringify({ id: ID, receipt: 1e400 }), 'The note server gave an answer this page does not understand.'],
  ])('%s', async (_, status, body, message) => {
    answer(status, body)
    const failed = await createNote(blob, 300).catch((e: unknown) => e)
    expect(failed).toBeInstanceOf(ServerError)
    expect((failed as Error).message).toBe(message)
  })

  it('says when the server cannot be reached', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    await expect(createNote(blob, 300)).rejects.toThrow('Could not reach the note server')
  })
})

describe('receipts', () => {
  it.each([
    [{ state: 'waiting', expiresIn: 30 }, { state: 'waiting', openedAt: null }],
    [{ state: 'opened', openedAt: '2026-12-18T04:12:59Z' }, { state: 'opened', openedAt: 1797567179 }],
    [{ state: 'opened', openedAt: 'yesterday' }, { state: 'opened', openedAt: null }],
    [{ state: 'burned' }, { state: 'burned', openedAt: null }],
    [{ state: 'untracked' }, null],
    [{ state: ['opened'] }, null],
    [[{ state: 'opened' }], null],
    ['opened', null],
  ])('reads %j', (said, read) => {
    expect(parseReceipt(said)).toEqual(read)
  })

  it('burns with the receipt as a bearer token, and a late burn says what happened', async () => {
    answer(204, '')
    await expect(burnNote({ id: ID, receipt: 'R'.repeat(22) })).resolves.toEqual({ state: 'burned', openedAt: null })
    expect(vi.mocked(fetch).mock.calls[0][1]).toMatchObject({ method: 'DELETE', headers: { authorization: `Bearer ${'R'.repeat(22)}` } })
    answer(409, '{"state":"opened","openedAt":"2026-12-18T04:12:59Z"}')
    await expect(burnNote({ id: ID, receipt: ID })).resolves.toEqual({ state: 'opened', openedAt: 1797567179 })
    answer(503, '{"error":"Note storage is unavailable"}')
    await expect(burnNote({ id: ID, receipt: ID })).rejects.toThrow('The note was not burned. Note storage is unavailable.')
  })
})

describe('watchReceipt', () => {
  it('holds one wait at a time, paces failures and stops once the note is no longer waiting', async () => {
    vi.useFakeTimers()
    const answers: (ReceiptState | Error | null)[] = [
      { state: 'waiting', openedAt: null }, // answered at once: the next wait waits a second
      new RetryLater(7),
      null, // garbled
      new TypeError('network'),
      { state: 'opened', openedAt: 100 },
    ]
    let held = 0
    let most = 0
    const asked: number[] = []
    const wait = vi.fn(async () => {
      asked.push(Date.now())
      most = Math.max(most, ++held)
      await Promise.resolve()
      held--
      const next = answers.shift()
      if (next instanceof Error) throw next
      return next ?? null
    })
    const seen: string[] = []
    const start = Date.now()
    watchReceipt({ id: ID, receipt: ID }, (s) => seen.push(s.state), { wait, backoff: 2, maxBackoff: 60 })
    await vi.advanceTimersByTimeAsync(120_000)
    expect(seen).toEqual(['waiting', 'opened'])
    expect(most).toBe(1)
    // At once; a second after an instant "waiting"; Retry-After's 7 s; then 4 s and 8 s, as each
    // failure in a row doubles the pause.
    expect(asked.map((t) => (t - start) / 1000)).toEqual([0, 1, 8, 12, 20])
  })

  it('stops when asked, with its wait aborted', async () => {
    let signal: AbortSignal | undefined
    const wait = vi.fn((_: unknown, s: AbortSignal) => {
      signal = s
      return new Promise<ReceiptState | null>(() => {})
    })
    const stop = watchReceipt({ id: ID, receipt: ID }, () => {}, { wait })
    await Promise.resolve()
    stop()
    expect(signal?.aborted).toBe(true)
    expect(wait).toHaveBeenCalledTimes(1)
  })
})
