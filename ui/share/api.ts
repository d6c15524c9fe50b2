// The sharing page's calls to the note server that serves it. Every answer is outside data: read
// under a size bound and checked member by member before anything is shown.
import type { Envelope } from '../shared/envelope'
import type { SentState } from '../shared/sentWords'

// Our answers are a few hundred bytes; anything this long is not from our server.
const MAX_ANSWER_BYTES = 16 * 1024
const ID = /^[A-Za-z0-9_-]{22}$/

export class ServerError extends Error {}

export interface Created {
  id: string
  receipt: string
}

// What a receipt says now. `openedAt` is Unix seconds.
export interface ReceiptState {
  state: SentState
  openedAt: number | null
}

async function readJson(res: Response): Promise<unknown> {
  const text = await res.text()
  if (text.length > MAX_ANSWER_BYTES) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

// `lead`, then the refusal's own sentence when it sends one ({"error": "…"}), else its status.
async function refusal(res: Response, lead: string): Promise<ServerError> {
  const body = await readJson(res).catch(() => undefined)
  const said = isObject(body) && typeof body.error === 'string' ? body.error.slice(0, 300).trim() : ''
  const why = said ? said.replace(/[.\s]*$/, '.') : `It answered ${res.status}.`
  return new ServerError(`${lead} ${why}`)
}

async function send(input: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(input, { ...init, cache: 'no-store', credentials: 'omit', redirect: 'error' })
  } catch (e) {
    if (init.signal?.aborted) throw e
    throw new ServerError('Could not reach the note server. Check your connection and try again.')
  }
}

export async function createNote(blob: Envelope, ttlSeconds: number): Promise<Created> {
  const res = await send('/api/notes', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ blob, ttlSeconds }),
  })
  if (res.status !== 201) throw await refusal(res, 'The server did not store the note.')
  const body = await readJson(res)
  if (!isObject(body) || typeof body.id !== 'string' || !ID.test(body.id) || typeof body.receipt !== 'string' || !ID.test(body.receipt))
    throw new ServerError('The note server gave an answer this page does not understand.')
  return { id: body.id, receipt: body.receipt }
}

export const RECEIPT_STATES: readonly SentState[] = ['waiting', 'opened', 'expired', 'burned', 'unknown']

// One receipt as the server words it ({"state": "opened", "openedAt": "2026-12-18T04:12:59Z"}).
export function parseReceipt(value: unknown): ReceiptState | null {
  if (!isObject(value) || !RECEIPT_STATES.includes(value.state as SentState)) return null
  const state = value.state as SentState
  if (state !== 'opened') return { state, openedAt: null }
  const at = typeof value.openedAt === 'string' ? Date.parse(value.openedAt) : NaN
  return { state, openedAt: Number.isFinite(at) ? Math.floor(at / 1000) : null }
}

// Held by the server until the note changes or its longest wait passes; either way the answer is
// the note's state now. Null for an answer that says nothing usable.
export async function waitForReceipt(note: Created, signal: AbortSignal): Promise<ReceiptState | null> {
  const res = await send('/api/receipts/wait', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ notes: [{ id: note.id, receipt: note.receipt }] }),
    signal,
  })
  if (res.status !== 200) throw new RetryLater(retryAfter(res))
  const body = await readJson(res)
  if (!isObject(body) || !Array.isArray(body.notes) || body.notes.length !== 1) return null
  return parseReceipt(body.notes[0])
}

// A wait the server refused or could not answer: try again after `seconds` (its Retry-After when it
// sent one).
export class RetryLater extends Error {
  constructor(readonly seconds: number | null) {
    super('retry later')
  }
}

function retryAfter(res: Response): number | null {
  const value = res.headers.get('retry-after')
  if (!value || !/^\d{1,5}$/.test(value)) return null
  return Number(value)
}

// Burns the note at once. When it was too late the answer says what became of it instead.
export async function burnNote(note: Created): Promise<ReceiptState> {
  const res = await send(`/api/notes/${note.id}`, {
    method: 'DELETE',
    headers: { authorization: `Bearer ${note.receipt}` },
  })
  if (res.status === 204) return { state: 'burned', openedAt: null }
  if (res.status === 409) {
    const said = parseReceipt(await readJson(res))
    if (said) return said
  }
  if (res.status === 404) return { state: 'unknown', openedAt: null }
  throw await refusal(res, 'The note was not burned.')
}
