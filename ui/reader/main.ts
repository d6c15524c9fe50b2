// The reader page at /n/{id}. Loading it never consumes the note, because mail scanners and link
// previews load links too: it only asks whether the note exists and needs a password. The note is
// burned when the reader presses "Reveal"; a password note's envelope then stays in memory so a
// mistyped password can be tried again.
import { OpenError, needsPassword, openSealed, parseEnvelope, parseKeyText } from './open-envelope'

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T

const statusLine = $<HTMLParagraphElement>('status')
const form = $<HTMLFormElement>('reveal-form')
const passwordRow = $<HTMLLabelElement>('password-row')
const passwordInput = $<HTMLInputElement>('password')
const revealButton = $<HTMLButtonElement>('reveal')
const noteSection = $<HTMLElement>('note')
const noteText = $<HTMLTextAreaElement>('note-text')
const copyButton = $<HTMLButtonElement>('copy')
const copied = $<HTMLSpanElement>('copied')

const GONE = '⚠ This note is gone. It was already opened, or it expired.'
const DAMAGED_LINK = '⚠ This link is damaged or incomplete. Ask the sender for a new one.'
const UNREACHABLE = '⚠ Could not reach the note server. Check your connection and try again.'

function show(text: string, isError = false) {
  statusLine.textContent = text
  statusLine.classList.toggle('error', isError)
}

function stop(text: string) {
  show(text, true)
  form.hidden = true
}

const match = /^\/n\/([A-Za-z0-9_-]+)$/.exec(location.pathname)
const id = match ? match[1] : null
const keyText = location.hash.replace(/^#/, '')
const key = keyText ? parseKeyText(keyText) : null
// Once burned, the envelope lives only here.
let sealed: ReturnType<typeof parseEnvelope> | null = null

async function fetchJson(url: string, method: 'GET' | 'POST'): Promise<{ status: number; body: unknown }> {
  const res = await fetch(url, { method, cache: 'no-store', credentials: 'omit' })
  const body: unknown = await res.json().catch(() => null)
  return { status: res.status, body }
}

async function start() {
  if (!id || (keyText && !key)) return stop(DAMAGED_LINK)
  if (!window.isSecureContext || !crypto.subtle) {
    return stop('⚠ This page must be opened over https to decrypt the note.')
  }
  let meta: { status: number; body: unknown }
  try {
    meta = await fetchJson(`/api/notes/${id}/meta`, 'GET')
  } catch {
    return stop(UNREACHABLE)
  }
  if (meta.status === 404) return stop(GONE)
  const hasPassword = (meta.body as { hasPassword?: unknown } | null)?.hasPassword
  if (meta.status !== 200 || typeof hasPassword !== 'boolean') return stop(UNREACHABLE)
  if (!hasPassword && !key) return stop(DAMAGED_LINK)
  passwordRow.hidden = !hasPassword
  form.hidden = false
  show(hasPassword ? 'This note is protected by a password.' : '')
  ;(hasPassword ? passwordInput : revealButton).focus()
}

async function reveal() {
  // Notes are never sealed with an empty password, so trying one would only burn the note.
  if (!passwordRow.hidden && passwordInput.value === '') {
    show('Enter the password first.', true)
    return passwordInput.focus()
  }
  revealButton.disabled = true
  show('Opening…')
  try {
    if (!sealed) {
      const res = await fetchJson(`/api/notes/${id}/open`, 'POST')
      if (res.status === 404) return stop(GONE)
      const blob = (res.body as { blob?: unknown } | null)?.blob
      if (res.status !== 200 || blob === undefined) return show(UNREACHABLE, true)
      sealed = parseEnvelope(blob)
      if (needsPassword(sealed) && passwordRow.hidden) {
        passwordRow.hidden = false
        passwordInput.focus()
        return show('This note is protected by a password.')
      }
    }
    const text = await openSealed(sealed, key, needsPassword(sealed) ? passwordInput.value : null)
    sealed = null
    form.hidden = true
    noteText.value = text
    noteSection.hidden = false
    show('Here is your note.')
  } catch (err) {
    if (err instanceof OpenError && err.failure === 'wrong-password') {
      show('⚠ Wrong password. Try again.', true)
      passwordInput.select()
    } else if (err instanceof OpenError) {
      stop(err.failure === 'wrong-key' ? DAMAGED_LINK : `⚠ ${err.message}`)
    } else {
      show(UNREACHABLE, true)
    }
  } finally {
    revealButton.disabled = false
  }
}

async function copyNote() {
  try {
    await navigator.clipboard.writeText(noteText.value)
  } catch {
    // No clipboard API outside secure contexts or without permission: fall back to the selection.
    noteText.select()
    document.execCommand('copy')
  }
  copied.textContent = 'Copied ✓'
}

form.addEventListener('submit', (event) => {
  event.preventDefault()
  void reveal()
})
copyButton.addEventListener('click', () => void copyNote())
void start()
