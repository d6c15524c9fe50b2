// The answer page at /r/{id}#{key}.{text}: someone asked for a secret, and this page seals the
// answer to the requester's public key, in the browser, and posts it once. The key and the request's
// text come from the link's fragment, which browsers never send; the server only ever holds the
// sealed answer. A failed send keeps the text in the field, so it can be sent again.
import { MAX_ANSWER_LENGTH, decodeRequestFragment, sealAnswer } from '../shared/request-crypto'

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T

const form = $<HTMLFormElement>('answer-form')
const outcome = $<HTMLDivElement>('outcome')
const askedRow = $<HTMLDivElement>('asked-row')
const asked = $<HTMLQuoteElement>('asked')
const server = $<HTMLElement>('server')
const secret = $<HTMLTextAreaElement>('secret')
const sendError = $<HTMLParagraphElement>('send-error')
const sendButton = $<HTMLButtonElement>('send')
const sendLabel = $<HTMLSpanElement>('send-label')
const outcomeTitle = $<HTMLHeadingElement>('outcome-title')
const outcomeIcon = $<HTMLSpanElement>('outcome-icon')
const outcomeTitleText = $<HTMLSpanElement>('outcome-title-text')
const outcomeText = $<HTMLParagraphElement>('outcome-text')

type Outcome = 'sent' | 'answered' | 'gone' | 'damaged-link' | 'insecure'

const OUTCOMES: Record<Outcome, { title: string; text: string }> = {
  sent: {
    title: 'Your secret was sent',
    text: 'Only the person who asked can read it: it was encrypted here with their key. You can close this page.',
  },
  answered: {
    title: 'This request was already answered',
    text: 'Someone sent an answer before you, and a request takes only one. If they still need it, ask them for a new request link.',
  },
  gone: {
    title: 'This request is no longer open',
    text: 'It was cancelled, or its time ran out. Nothing was sent. Ask for a new request link.',
  },
  'damaged-link': {
    title: 'This link is damaged',
    text: 'The link is incomplete or was changed on the way. Nothing was sent: ask for the whole link again.',
  },
  insecure: {
    title: 'This page must be opened over https',
    text: 'Your browser encrypts the answer only on a secure connection. Open the link exactly as you received it.',
  },
}

const match = /^\/r\/([A-Za-z0-9_-]{22})$/.exec(location.pathname)
const id = match ? match[1] : null
const request = decodeRequestFragment(location.hash)
let busy = false

function setState(state: 'ready' | 'sending' | Outcome) {
  document.body.dataset.state = state
}

function setBusy(on: boolean) {
  busy = on
  // aria-disabled, not disabled: the button keeps keyboard focus and its label stays readable.
  sendButton.setAttribute('aria-disabled', String(on))
  secret.readOnly = on
  form.setAttribute('aria-busy', String(on))
  sendLabel.textContent = on ? 'Sending…' : 'Send securely'
}

function showForm(error = '') {
  setState('ready')
  setBusy(false)
  form.hidden = false
  outcome.hidden = true
  sendError.textContent = error
  sendError.hidden = error === ''
  secret.setAttribute('aria-invalid', String(error !== ''))
}

// The key and the question are no use once the request is settled; they should not stay in the
// address bar or the history.
function forgetFragment() {
  if (location.hash) history.replaceState(null, '', location.pathname)
}

function showOutcome(which: Outcome) {
  const { title, text } = OUTCOMES[which]
  setState(which)
  setBusy(false)
  if (which !== 'damaged-link' && which !== 'insecure') forgetFragment()
  outcomeIcon.textContent = which === 'sent' ? '✓' : '⚠'
  outcomeIcon.className = which === 'sent' ? 'outcome-sent' : 'outcome-problem'
  outcomeTitleText.textContent = title
  outcomeText.textContent = text
  form.hidden = true
  outcome.hidden = false
  // Focus follows the news, so a screen reader reads the new heading out.
  outcomeTitle.focus()
}

// Why a post did not go through, as the form shows it; the text stays in the field.
function failure(status: number, retryAfter: string | null): string {
  if (status === 429) {
    const seconds = Number(retryAfter)
    return Number.isInteger(seconds) && seconds > 0
      ? `Too many tries from your network. Try again in ${seconds} seconds.`
      : 'Too many tries from your network. Try again in a minute.'
  }
  if (status === 503) return "The server can't take the answer right now. Wait a moment and try again."
  return "The server didn't take the answer. Try again in a moment."
}

async function send() {
  if (busy || !id || !request) return
  const text = secret.value
  if (text === '') return showForm('Type the secret to send first.')
  if (text.length > MAX_ANSWER_LENGTH) return showForm(`The secret is longer than ${MAX_ANSWER_LENGTH} characters.`)
  setState('sending')
  setBusy(true)
  let res: Response
  try {
    const blob = await sealAnswer(request.publicKeyRaw, id, text)
    res = await fetch(`/api/requests/${id}/answer`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ blob }),
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    })
  } catch {
    return showForm("Couldn't reach the server. Check your connection and try again.")
  }
  if (res.status === 204 || res.status === 201) {
    secret.value = ''
    return showOutcome('sent')
  }
  if (res.status === 409) return showOutcome('answered')
  if (res.status === 404) return showOutcome('gone')
  showForm(failure(res.status, res.headers.get('retry-after')))
  secret.focus()
}

form.addEventListener('submit', (event) => {
  event.preventDefault()
  void send()
})
// Enter makes a new line in the secret; Ctrl+Enter (Cmd+Enter) sends, as in chat boxes.
secret.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault()
    void send()
  }
})

if (!id || !request) {
  showOutcome('damaged-link')
} else if (!window.isSecureContext || !crypto.subtle) {
  showOutcome('insecure')
} else {
  server.textContent = location.origin
  askedRow.hidden = request.text === ''
  asked.textContent = request.text
  showForm()
  secret.focus()
}
