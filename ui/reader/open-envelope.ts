// Opens a sealed note with WebCrypto. Each failure says which part could not be trusted, so the page
// can tell a wrong password (worth retrying) from a damaged link or note (not worth it).
import { fromBase64Url } from '../shared/base64url'
import { contentEncryptionKey, passwordKey } from '../shared/note-keys'

export type OpenFailure = 'wrong-password' | 'wrong-key' | 'malformed'

export class OpenError extends Error {
  constructor(readonly failure: OpenFailure, message: string) {
    super(message)
  }
}

const PBKDF2_HASHES = new Set(['SHA-256', 'SHA-384', 'SHA-512'])
// A server could send any iteration count; past this the page would just hang.
const MAX_ITERATIONS = 10_000_000

// The content key from a link's "#" part: 16 bytes, or null when the text can't be one.
export function parseKeyText(text: string): Uint8Array<ArrayBuffer> | null {
  const bytes = fromBase64Url(text)
  return bytes && bytes.length === 16 ? bytes : null
}

interface Sealed {
  ciphertext: Uint8Array<ArrayBuffer>
  iv: Uint8Array<ArrayBuffer>
  wrap: { hash: string; iterations: number; salt: Uint8Array<ArrayBuffer>; ct: Uint8Array<ArrayBuffer>; iv: Uint8Array<ArrayBuffer> } | null
}

function malformed(why: string): OpenError {
  return new OpenError('malformed', `The note is damaged: ${why}`)
}

function bytesOf(value: unknown, name: string, length?: number): Uint8Array<ArrayBuffer> {
  const bytes = typeof value === 'string' ? fromBase64Url(value) : null
  if (!bytes || (length !== undefined && bytes.length !== length)) throw malformed(`bad "${name}"`)
  return bytes
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function parseEnvelope(value: unknown): Sealed {
  if (!isObject(value)) throw malformed('not an envelope')
  if (value.v !== 1 || value.alg !== 'A256GCM') throw malformed('unknown format')
  const ciphertext = bytesOf(value.ciphertext, 'ciphertext')
  if (ciphertext.length < 16) throw malformed('bad "ciphertext"')
  const iv = bytesOf(value.iv, 'iv', 12)
  if (value.hasPassword === false) return { ciphertext, iv, wrap: null }
  if (value.hasPassword !== true || !isObject(value.kdf) || !isObject(value.wrappedKey)) {
    throw malformed('bad password fields')
  }
  const { kdf, wrappedKey } = value
  const iterations = kdf.iterations
  if (
    kdf.type !== 'PBKDF2' ||
    typeof kdf.hash !== 'string' ||
    !PBKDF2_HASHES.has(kdf.hash) ||
    typeof iterations !== 'number' ||
    !Number.isInteger(iterations) ||
    iterations < 1 ||
    iterations > MAX_ITERATIONS
  ) {
    throw malformed('bad "kdf"')
  }
  return {
    ciphertext,
    iv,
    wrap: {
      hash: kdf.hash,
      iterations,
      salt: bytesOf(kdf.salt, 'salt'),
      ct: bytesOf(wrappedKey.ct, 'wrappedKey.ct', 32),
      iv: bytesOf(wrappedKey.iv, 'wrappedKey.iv', 12),
    },
  }
}

export function needsPassword(sealed: Sealed): boolean {
  return sealed.wrap !== null
}

async function unwrapContentKey(wrap: NonNullable<Sealed['wrap']>, password: string): Promise<Uint8Array<ArrayBuffer>> {
  const unwrapKey = await passwordKey(password, wrap, 'decrypt')
  try {
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: wrap.iv, tagLength: 128 }, unwrapKey, wrap.ct))
  } catch {
    throw new OpenError('wrong-password', 'Wrong password.')
  }
}

// The note's text. `key` is the link's content key (unused for a password note).
export async function openSealed(
  sealed: Sealed,
  key: Uint8Array<ArrayBuffer> | null,
  password: string | null,
): Promise<string> {
  let contentKey: Uint8Array<ArrayBuffer>
  if (sealed.wrap) {
    if (password === null) throw new OpenError('wrong-password', 'This note needs a password.')
    contentKey = await unwrapContentKey(sealed.wrap, password)
  } else {
    if (!key) throw new OpenError('wrong-key', 'The link has no key for this note.')
    contentKey = key
  }
  const textKey = await contentEncryptionKey(contentKey, 'decrypt')
  let plain: ArrayBuffer
  try {
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: sealed.iv, tagLength: 128 }, textKey, sealed.ciphertext)
  } catch {
    // With a password the content key was authenticated by the unwrap, so only the note can be at fault.
    throw sealed.wrap
      ? malformed('it does not decrypt')
      : new OpenError('wrong-key', "The key in this link doesn't open the note.")
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(plain)
  } catch {
    throw malformed('the text is not UTF-8')
  }
}
