// Request links and their answers. The requester's app makes a key pair and puts the public key in
// the link's fragment; the answerer's page seals the answer to it with an ephemeral key, and only the
// app can open it. The note server carries the sealed answer and never sees either key.
//
// ECDH on P-256 rather than X25519: both work in the engines we test (WebKitGTK 2.50, Chromium 156),
// but the answer page runs in whatever browser the answerer has, and X25519 reached WebCrypto only
// lately (Chromium 133, Firefox 130, Safari 17), while P-256 works wherever WebCrypto does.
//
// WebKitGTK (libgcrypt) imports a P-256 point that is not on the curve and derives a secret from
// it, so every point from outside is checked here before WebCrypto sees it.
import { fromBase64Url, toBase64Url } from './base64url'

export const REQUEST_ALG = 'ECDH-P256-HKDF-SHA256-A256GCM'
// The same bounds as a note: the page counts UTF-16 units.
export const MAX_REQUEST_TEXT = 200
export const MAX_ANSWER_LENGTH = 100_000
// At most 3 UTF-8 bytes per UTF-16 unit, plus the tag.
const TAG_BYTES = 16
const MAX_CIPHERTEXT_BYTES = 3 * MAX_ANSWER_LENGTH + TAG_BYTES
// The blob's JSON text: the ciphertext's base64url and the other members, with room to spare.
const MAX_BLOB_CHARS = 512 * 1024
const POINT_BYTES = 65
const IV_BYTES = 12
const HKDF_INFO = new TextEncoder().encode('hushlet request answer v1')
const P256 = { name: 'ECDH', namedCurve: 'P-256' } as const

// The prime and the b coefficient of P-256 (a = -3); its cofactor is 1, so every point on the
// curve but infinity (which has no uncompressed form) is in the group.
const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn
const B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn

function bigint(bytes: Uint8Array): bigint {
  let n = 0n
  for (const b of bytes) n = (n << 8n) | BigInt(b)
  return n
}

// Whether `raw` is an uncompressed point on P-256.
export function isP256Point(raw: Uint8Array): boolean {
  if (raw.length !== POINT_BYTES || raw[0] !== 0x04) return false
  const x = bigint(raw.subarray(1, 33))
  const y = bigint(raw.subarray(33, 65))
  if (x >= P || y >= P) return false
  return (y * y) % P === (((x * x) % P) * x - 3n * x + B + 3n * P) % P
}

const own = (bytes: Uint8Array): Uint8Array<ArrayBuffer> => new Uint8Array(bytes)

export interface RequestKeyPair {
  publicKeyRaw: Uint8Array
  privateKeyPkcs8: Uint8Array
}

// The private key is extractable only so the app can hand it to the desktop's secret store.
export async function generateRequestKeyPair(): Promise<RequestKeyPair> {
  const pair = await crypto.subtle.generateKey(P256, true, ['deriveBits'])
  return {
    publicKeyRaw: new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey)),
    privateKeyPkcs8: new Uint8Array(await crypto.subtle.exportKey('pkcs8', pair.privateKey)),
  }
}

export function encodeRequestFragment(publicKeyRaw: Uint8Array, text: string): string {
  if (!isP256Point(publicKeyRaw)) throw new Error('The request key is not a P-256 public key')
  if (text.length > MAX_REQUEST_TEXT) throw new Error(`The request text is longer than ${MAX_REQUEST_TEXT} characters`)
  return `${toBase64Url(publicKeyRaw)}.${toBase64Url(new TextEncoder().encode(text))}`
}

// The key and text of a request link's fragment (with or without its "#"), or null when damaged.
export function decodeRequestFragment(fragment: string): { publicKeyRaw: Uint8Array; text: string } | null {
  const parts = fragment.replace(/^#/, '').split('.')
  if (parts.length !== 2) return null
  const publicKeyRaw = fromBase64Url(parts[0])
  const textBytes = fromBase64Url(parts[1])
  if (!publicKeyRaw || !textBytes || !isP256Point(publicKeyRaw)) return null
  let text: string
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(textBytes)
  } catch {
    return null
  }
  return text.length <= MAX_REQUEST_TEXT ? { publicKeyRaw, text } : null
}

// The AES-256-GCM key both sides derive: HKDF-SHA-256 over the ECDH secret, salted with the
// ephemeral public key so each answer's key is its own.
async function answerKey(
  privateKey: CryptoKey,
  publicKeyRaw: Uint8Array<ArrayBuffer>,
  ephemeralRaw: Uint8Array<ArrayBuffer>,
  use: 'encrypt' | 'decrypt',
): Promise<CryptoKey> {
  const subtle = crypto.subtle
  const publicKey = await subtle.importKey('raw', publicKeyRaw, P256, false, [])
  const shared = await subtle.deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256)
  const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey'])
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: ephemeralRaw, info: HKDF_INFO },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    [use],
  )
}

// The blob's JSON text, to post as the request's answer.
export async function sealAnswer(publicKeyRaw: Uint8Array, requestId: string, answer: string): Promise<string> {
  if (!isP256Point(publicKeyRaw)) throw new Error('The request key is not a P-256 public key')
  if (answer.length > MAX_ANSWER_LENGTH) throw new Error(`The answer is longer than ${MAX_ANSWER_LENGTH} characters`)
  const subtle = crypto.subtle
  const ephemeral = await subtle.generateKey(P256, true, ['deriveBits'])
  const epk = new Uint8Array(await subtle.exportKey('raw', ephemeral.publicKey))
  const key = await answerKey(ephemeral.privateKey, own(publicKeyRaw), epk, 'encrypt')
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
  const ciphertext = await subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(requestId), tagLength: 128 },
    key,
    new TextEncoder().encode(answer),
  )
  return JSON.stringify({ v: 1, alg: REQUEST_ALG, epk: toBase64Url(epk), iv: toBase64Url(iv), ciphertext: toBase64Url(ciphertext) })
}

function damaged(why: string): Error {
  return new Error(`The answer is damaged: ${why}`)
}

function bytesOf(value: unknown, name: string): Uint8Array<ArrayBuffer> {
  const bytes = typeof value === 'string' ? fromBase64Url(value) : null
  if (!bytes) throw damaged(`"${name}" is not base64url`)
  return bytes
}

// The answer's text. Throws an Error saying what was wrong with anything that is not an answer
// sealed to this key for this request.
export async function openAnswer(privateKeyPkcs8: Uint8Array, requestId: string, blob: string): Promise<string> {
  if (typeof blob !== 'string' || blob.length > MAX_BLOB_CHARS) throw damaged('it is too large')
  let value: unknown
  try {
    value = JSON.parse(blob)
  } catch {
    throw damaged('it is not JSON')
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw damaged('it is not an answer')
  const sealed = value as Record<string, unknown>
  if (sealed.v !== 1 || sealed.alg !== REQUEST_ALG) throw damaged('unknown format')
  const epk = bytesOf(sealed.epk, 'epk')
  if (!isP256Point(epk)) throw damaged('"epk" is not a P-256 point')
  const iv = bytesOf(sealed.iv, 'iv')
  if (iv.length !== IV_BYTES) throw damaged(`"iv" is not ${IV_BYTES} bytes`)
  const ciphertext = bytesOf(sealed.ciphertext, 'ciphertext')
  if (ciphertext.length < TAG_BYTES) throw damaged('"ciphertext" is too short')
  if (ciphertext.length > MAX_CIPHERTEXT_BYTES) throw damaged('"ciphertext" is too long')

  let privateKey: CryptoKey
  try {
    privateKey = await crypto.subtle.importKey('pkcs8', own(privateKeyPkcs8), P256, false, ['deriveBits'])
  } catch {
    throw new Error("This request's key is damaged")
  }
  const key = await answerKey(privateKey, epk, epk, 'decrypt')
  let plain: ArrayBuffer
  try {
    plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(requestId), tagLength: 128 },
      key,
      ciphertext,
    )
  } catch {
    throw new Error("The answer does not open with this request's key")
  }
  let text: string
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(plain)
  } catch {
    throw damaged('the text is not UTF-8')
  }
  if (text.length > MAX_ANSWER_LENGTH) throw damaged(`the text is longer than ${MAX_ANSWER_LENGTH} characters`)
  return text
}
