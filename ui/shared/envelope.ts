// Seals a note into the envelope the note server stores. Key material lives only in the locals of
// one sealNote call; the content key bytes are wiped before it returns.
import { toBase64Url } from './base64url'
import { contentEncryptionKey, passwordKey } from './note-keys'

export { toBase64Url }

export interface KdfParams {
  type: 'PBKDF2'
  hash: 'SHA-512'
  iterations: number
  salt: string
}

export interface WrappedKey {
  ct: string
  iv: string
}

export interface Envelope {
  v: 1
  alg: 'A256GCM'
  ciphertext: string
  iv: string
  hasPassword: boolean
  kdf: KdfParams | null
  wrappedKey: WrappedKey | null
}

export interface Sealed {
  blob: Envelope
  keyB64: string | null
}

export type RandomSource = (length: number) => Uint8Array<ArrayBuffer>

export const PBKDF2_ITERATIONS = 310000

const LINK_BASE = (import.meta.env.VITE_NOTE_SERVER || 'http://127.0.0.1:8787').replace(/\/+$/, '')

const secureRandom: RandomSource = (length) => crypto.getRandomValues(new Uint8Array(length))

// `random` exists so tests can pin the drawn values; the app always uses the secure default.
export async function sealNote(
  text: string,
  password: string | null,
  random: RandomSource = secureRandom,
): Promise<Sealed> {
  const subtle = crypto.subtle
  const contentKey = random(16)
  try {
    const iv = random(12)
    const ciphertext = await subtle.encrypt(
      { name: 'AES-GCM', iv, tagLength: 128 },
      await contentEncryptionKey(contentKey, 'encrypt'),
      new TextEncoder().encode(text),
    )
    const blob: Envelope = {
      v: 1,
      alg: 'A256GCM',
      ciphertext: toBase64Url(ciphertext),
      iv: toBase64Url(iv),
      hasPassword: false,
      kdf: null,
      wrappedKey: null,
    }
    // Only an empty password means none: a single space is a password.
    if (password === null || password === '') {
      return { blob, keyB64: toBase64Url(contentKey) }
    }

    const salt = random(16)
    const wrapKey = await passwordKey(password, { hash: 'SHA-512', salt, iterations: PBKDF2_ITERATIONS }, 'encrypt')
    const wrapIv = random(12)
    const wrapped = await subtle.encrypt({ name: 'AES-GCM', iv: wrapIv, tagLength: 128 }, wrapKey, contentKey)
    blob.hasPassword = true
    blob.kdf = { type: 'PBKDF2', hash: 'SHA-512', iterations: PBKDF2_ITERATIONS, salt: toBase64Url(salt) }
    blob.wrappedKey = { ct: toBase64Url(wrapped), iv: toBase64Url(wrapIv) }
    return { blob, keyB64: null }
  } finally {
    contentKey.fill(0)
  }
}

// `base` is the note server's origin: the build's for the app, the page's own for the sharing page.
export function buildShareLink(id: string, keyB64: string | null, base: string = LINK_BASE): string {
  const link = `${base}/n/${id}`
  return keyB64 ? `${link}#${keyB64}` : link
}
