// The reader page at /n/{id}. Loading it never consumes the note, because mail scanners and link
// previews load links too: it only asks whether the note exists and needs a password. The note is
// burned when the reader presses "Reveal note"; a password note's envelope then stays in memory so a
// mistyped password can be tried again without a second fetch, which would find the note gone.
import { OpenError, needsPassword, openSealed, parseEnvelope, parseKeyText } from './open-envelope'
import { expiresInWords, parseExpiresIn } from '../shared/expiry'

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T

const panels = {
  checking: $<HTMLDivElement>('checking'),
  form: $<HTMLFormElement>('reveal-form'),
  note: $<HTMLElement>('note'),
  problem: $<HTMLDivElement>('problem'),
}
const passwordRow = $<HTMLDivElement>('password-row')
const passwordInput = $<HTMLInputElement>('password')
const expiry = $<HTMLParagraphElement>('expiry')
const revealError = $<HTMLParagraphElement>('reveal-error')
const revealButton = $<HTMLButtonElement>('reveal')
const revealLabel = $<HTMLSpanElement>('reveal-label')
const noteText = $<HTMLDivElement>('note-text')
const copyButton = $<HTMLButtonElement>('copy')
const copiedStatus = $<HTMLSpanElement>('copied')
const problemTitle = $<HTMLHeadingElement>('problem-title')
const problemTitleText = $<HTMLSpanElement>('problem-title-text')
const problemText = $<HTMLParagraphElement>('problem-text')
const retryButton = $<HTMLButtonElement>('retry')

// The states the page can be in; the name is also set on <body> for styling and tests.
type State = 'checking' | 'ready' | 'password' | 'revealing' | 'revealed' | 'wrong-password' | Problem

type Problem = 'gone' | 'damaged-link' | 'wrong-key' | 'damaged-note' | 'unreachable' | 'server-busy' | 'insecure'

const PROBLEMS: Record<Problem, { title: string; text: string }> = {
  gone: {
    title: 'This note is gone',
    text: 'It was already read, or its time ran out. A note can be read only once; ask the sender for a new one.',
  },
  'damaged-link': {
    title: 'This link is damaged',
    text:
      'The link is incomplete or was changed on the way. Nothing was opened: ask the sender to send the ' +
      'whole link again.',
  },
  'wrong-key': {
    title: "This link doesn't open the note",
    text:
      'The key in the link does not fit the note: the link was changed on the way. The note is deleted now; ' +
      'ask the sender for a new one.',
  },
  'damaged-note': {
    title: 'This note is damaged',
    text: "The note came back from the server but can't be decrypted. Ask the sender for a new one.",
  },
  unreachable: {
    title: "Can't reach the note server",
    text: 'Check your connection and try again.',
  },
  'server-busy': {
    title: "The note server can't answer right now",
    text: 'It is busy or having trouble. Wait a moment and try again.',
  },
  insecure: {
    title: 'This page must be opened over https',
    text: 'Your browser decrypts the note only on a secure connection. Open the link exactly as you received it.',
  },
}

const match = /^\/n\/([A-Za-z0-9_-]{1,64})$/.exec(location.pathname)
const id = match ? match[1] : null
const keyText = location.hash.replace(/^#/, '')
const key = keyText ? parseKeyText(keyText) : null
let hasPassword = false
// Once burned, the envelope lives only here.
let sealed: ReturnType<typeof parseEnvelope> | null = null
let busy = false
// What "Try again" repeats after the server could not be reached.
let retry: (() => void) | null = null
// Keeps the lifetime left current while the page stays open.
let expiryTimer: ReturnType<typeof setInterval> | undefined

function showPanel(panel: HTMLElement) {
  for (const p of Object.values(panels)) p.hidden = p !== panel
}

function setState(state: State) {
  document.body.dataset.state = state
}

function setBusy(on: boolean) {
  busy = on
  // aria-disabled, not disabled: the button keeps keyboard focus and its label stays readable.
  revealButton.setAttribute('aria-disabled', String(on))
  passwordInput.readOnly = on
  panels.form.setAttribute('aria-busy', String(on))
  revealLabel.textContent = on ? 'Revealing…' : 'Reveal note'
}

function showForm(state: 'ready' | 'password' | 'wrong-password', error = '') {
  setState(state)
  setBusy(false)
  showPanel(panels.form)
  passwordRow.hidden = !hasPassword
  revealError.textContent = error
  revealError.hidden = error === ''
  passwordInput.setAttribute('aria-invalid', String(state === 'wrong-password'))
  if (hasPassword) {
    passwordInput.focus()
    passwordInput.select()
  } else {
    revealButton.focus()
  }
}

function showProblem(problem: Problem, then: (() => void) | null = null) {
  const { title, text } = PROBLEMS[problem]
  setState(problem)
  setBusy(false)
  problemTitleText.textContent = title
  problemText.textContent = text
  retry = then
  retryButton.hidden = then === null
  showPanel(panels.problem)
  // Focus follows the news, so a screen reader reads the new heading out.
  problemTitle.focus()
}

// The key is no use once the note is read or gone; it should not stay in the address bar or history.
function forgetKey() {
  if (location.hash) history.replaceState(null, '', location.pathname)
}

async function fetchJson(url: string, method: 'GET' | 'POST'): Promise<{ status: number; body: unknown }> {
  const res = await fetch(url, { method, cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' })
  const body: unknown = await res.json().catch(() => null)
  return { status: res.status, body }
}

// The server answered but turned the request away (rate limit, storage down): worth a retry.
const overloaded = (status: number) => status === 429 || status >= 500

async function check() {
  setState('checking')
  showPanel(panels.checking)
  let meta: { status: number; body: unknown }
  try {
    meta = await fetchJson(`/api/notes/${id}/meta`, 'GET')
  } catch {
    return showProblem('unreachable', () => void check())
  }
  if (meta.status === 404) {
    forgetKey()
    return showProblem('gone')
  }
  if (overloaded(meta.status)) return showProblem('server-busy', () => void check())
  const flag = (meta.body as { hasPassword?: unknown } | null)?.hasPassword
  if (meta.status !== 200 || typeof flag !== 'boolean') return showProblem('unreachable', () => void check())
  // A key note opened without its key would be burned for nothing.
  if (!flag && !key) return showProblem('damaged-link')
  hasPassword = flag
  showExpiry(parseExpiresIn((meta.body as { expiresIn?: unknown }).expiresIn))
  showForm(hasPassword ? 'password' : 'ready')
}

// The lifetime left, or nothing when it is unknown. Counted on the page's own monotonic clock from
// the server's relative figure, so neither side's wall clock matters.
function showExpiry(seconds: number | null) {
  clearInterval(expiryTimer)
  expiry.hidden = seconds === null
  if (seconds === null) return
  const deadline = performance.now() + seconds * 1000
  const update = () => {
    // Rounded up: a timer that fires a moment late must not make a whole minute look gone.
    const left = Math.max(0, Math.ceil((deadline - performance.now()) / 1000))
    expiry.textContent = `It expires ${expiresInWords(left)} if not revealed.`
  }
  update()
  expiryTimer = setInterval(update, 15_000)
}

// The one fetch that burns the note. Null when the page has moved to a problem state instead.
async function takeEnvelope(): Promise<ReturnType<typeof parseEnvelope> | null> {
  let res: { status: number; body: unknown }
  try {
    res = await fetchJson(`/api/notes/${id}/open`, 'POST')
  } catch {
    showProblem('unreachable', () => void reveal())
    return null
  }
  if (res.status === 404) {
    forgetKey()
    showProblem('gone')
    return null
  }
  if (overloaded(res.status)) {
    showProblem('server-busy', () => void reveal())
    return null
  }
  const blob = (res.body as { blob?: unknown } | null)?.blob
  if (res.status !== 200 || blob === undefined) {
    showProblem('unreachable', () => void reveal())
    return null
  }
  return parseEnvelope(blob)
}

async function reveal() {
  if (busy) return
  // Notes are never sealed with an empty password, so trying one would only burn the note.
  if (hasPassword && passwordInput.value === '') {
    return showForm(document.body.dataset.state === 'wrong-password' ? 'wrong-password' : 'password', 'Enter the password first.')
  }
  setState('revealing')
  showPanel(panels.form)
  setBusy(true)
  try {
    if (!sealed) {
      sealed = await takeEnvelope()
      if (!sealed) return
      // The server's word on the password came before the burn; the envelope has the last word.
      if (needsPassword(sealed) !== hasPassword) {
        hasPassword = needsPassword(sealed)
        if (hasPassword) return showForm('password', 'This note needs a password after all.')
      }
    }
    const text = await openSealed(sealed, key, hasPassword ? passwordInput.value : null)
    sealed = null
    passwordInput.value = ''
    showRevealed(text)
  } catch (err) {
    if (err instanceof OpenError && err.failure === 'wrong-password') {
      showForm(
        'wrong-password',
        "⚠ That password doesn't open the note. Try again: the note stays on this page until you close it.",
      )
    } else if (err instanceof OpenError) {
      sealed = null
      forgetKey()
      showProblem(err.failure === 'wrong-key' ? 'wrong-key' : 'damaged-note')
    } else {
      // Network failures are handled where the fetch is; anything else is the browser's
      // cryptography refusing this envelope.
      sealed = null
      showProblem('damaged-note')
    }
  }
}

function showRevealed(text: string) {
  setState('revealed')
  setBusy(false)
  forgetKey()
  showPanel(panels.note)
  // Filled after the region is shown, so the live region announces the text.
  noteText.textContent = text
  copyButton.focus()
}

async function copyNote() {
  let done = false
  try {
    await navigator.clipboard.writeText(noteText.textContent ?? '')
    done = true
  } catch {
    // No clipboard API outside secure contexts or without permission: copy the selection instead.
    const range = document.createRange()
    range.selectNodeContents(noteText)
    const selection = getSelection()
    selection?.removeAllRanges()
    selection?.addRange(range)
    done = document.execCommand('copy')
  }
  copyButton.textContent = done ? 'Copied ✓' : 'Copy'
  copyButton.classList.toggle('copied', done)
  // Success shows on the button; the status line says it to screen readers, and shows a failure to all.
  copiedStatus.textContent = done ? 'Copied to the clipboard.' : "Couldn't copy: select the text and copy it yourself."
  copiedStatus.classList.toggle('sr-only', done)
}

panels.form.addEventListener('submit', (event) => {
  event.preventDefault()
  void reveal()
})
copyButton.addEventListener('click', () => void copyNote())
retryButton.addEventListener('click', () => retry?.())

if (!id || (keyText && !key)) showProblem('damaged-link')
else if (!window.isSecureContext || !crypto.subtle) showProblem('insecure')
else void check()
