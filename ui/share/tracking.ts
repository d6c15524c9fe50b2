// The note this tab made, kept live: its receipt token lives in memory and in the tab's
// sessionStorage (a reload keeps it, closing the tab forgets it) and never in an address. The
// link's key is never stored: after a reload the page shows the note's state, not its link.
import type { SentState } from '../shared/sentWords'
import { RECEIPT_STATES, RetryLater, waitForReceipt, type Created, type ReceiptState } from './api'

export interface TrackedNote extends Created {
  createdAt: number
  expiresAt: number
  state: SentState
  openedAt: number | null
}

const KEY = 'hushlet:shared-note'
const ID = /^[A-Za-z0-9_-]{22}$/

export function saveTracked(note: TrackedNote | null): void {
  try {
    if (note) sessionStorage.setItem(KEY, JSON.stringify(note))
    else sessionStorage.removeItem(KEY)
  } catch {
    // Storage off or full: the note is still tracked while the page stays open.
  }
}

export function loadTracked(): TrackedNote | null {
  try {
    const text = sessionStorage.getItem(KEY)
    if (!text || text.length > 4096) return null
    const v = JSON.parse(text) as Partial<TrackedNote>
    const num = (n: unknown) => typeof n === 'number' && Number.isFinite(n)
    if (
      typeof v !== 'object' ||
      v === null ||
      !ID.test(String(v.id)) ||
      !ID.test(String(v.receipt)) ||
      !num(v.createdAt) ||
      !num(v.expiresAt) ||
      !RECEIPT_STATES.includes(v.state as SentState) ||
      !(v.openedAt === null || num(v.openedAt))
    )
      return null
    return v as TrackedNote
  } catch {
    return null
  }
}

export interface WatchOptions {
  wait?: typeof waitForReceipt
  // Seconds before asking again after a failed wait; doubled on each failure up to `maxBackoff`.
  backoff?: number
  maxBackoff?: number
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms)
    signal.addEventListener('abort', () => (clearTimeout(timer), resolve()), { once: true })
  })
}

// Holds one receipt wait at a time until the note is opened, expires, is burned or the server no
// longer knows it, calling `changed` with each answer. Returns the function that stops it.
export function watchReceipt(
  note: Created,
  changed: (said: ReceiptState) => void,
  { wait = waitForReceipt, backoff = 2, maxBackoff = 60 }: WatchOptions = {},
): () => void {
  const stop = new AbortController()
  void (async () => {
    let delay = backoff
    while (!stop.signal.aborted) {
      const asked = Date.now()
      let pause = 0
      try {
        const said = await wait(note, stop.signal)
        if (stop.signal.aborted) return
        if (said) {
          changed(said)
          if (said.state !== 'waiting') return
          delay = backoff
          // A server that answers "waiting" at once instead of holding the wait is not asked in a
          // tight loop.
          if (Date.now() - asked < 1000) pause = 1000
        } else {
          pause = delay * 1000
          delay = Math.min(delay * 2, maxBackoff)
        }
      } catch (e) {
        if (stop.signal.aborted) return
        pause = (e instanceof RetryLater && e.seconds !== null ? Math.min(e.seconds, maxBackoff) : delay) * 1000
        delay = Math.min(delay * 2, maxBackoff)
      }
      if (pause) await sleep(pause, stop.signal)
    }
  })()
  return () => stop.abort()
}
