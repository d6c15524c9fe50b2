// How a sent note's state and times are said, in the app's sent list and on the sharing page.
// `now` and every time are Unix seconds; clock times are local, as the user reads them.
import { expiresInWords } from './expiry'

// "untracked": the server gave no receipt; "unknown": the server no longer knows the note.
export type SentState = 'waiting' | 'opened' | 'expired' | 'burned' | 'untracked' | 'unknown'

// What the words need of a note; the app's sent list holds more.
export interface NoteState {
  createdAt: number
  expiresAt: number
  state: SentState
  openedAt: number | null
}

const pad = (n: number) => String(n).padStart(2, '0')

function dayStart(seconds: number): number {
  const d = new Date(seconds * 1000)
  d.setHours(0, 0, 0, 0)
  return d.getTime() / 1000
}

// "14:05" today, "yesterday 14:05", else "2026-12-14 14:05". Notes leave the list a day after they end.
export function clockWords(at: number, now: number): string {
  const d = new Date(at * 1000)
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`
  const days = Math.round((dayStart(now) - dayStart(at)) / 86400)
  if (days === 0) return time
  if (days === 1) return `yesterday ${time}`
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`
}

// "3 minutes after you shared it": the gap rounded down, so it never claims a later open.
export function afterShareWords(seconds: number): string {
  if (seconds < 60) return 'within a minute of sharing'
  const minutes = Math.floor(seconds / 60)
  if (minutes < 60) return `${minutes} ${minutes === 1 ? 'minute' : 'minutes'} after sharing`
  const hours = Math.floor(minutes / 60)
  return `${hours} ${hours === 1 ? 'hour' : 'hours'} after sharing`
}

export type Tone = 'ok' | 'dim' | 'err' | 'plain'

export function stateWords(note: NoteState, now: number): { text: string; tone: Tone } {
  switch (note.state) {
    case 'waiting':
      return now >= note.expiresAt
        ? { text: 'Unread — expiring…', tone: 'plain' }
        : { text: `Unread — expires ${expiresInWords(note.expiresAt - now)}`, tone: 'plain' }
    case 'opened': {
      const at = note.openedAt ?? note.createdAt
      return { text: `Opened ${clockWords(at, now)}, ${afterShareWords(at - note.createdAt)}`, tone: 'ok' }
    }
    case 'expired':
      return { text: 'Expired unread', tone: 'dim' }
    case 'burned':
      return { text: 'Burned — the link no longer opens', tone: 'dim' }
    case 'unknown':
      return { text: 'The server no longer knows this note', tone: 'dim' }
    default:
      return { text: "This server doesn't report opens", tone: 'dim' }
  }
}
