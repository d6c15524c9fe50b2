// Opens an envelope with WebCrypto, the API the app's page seals with, and the page's parameters:
// node webcrypto_open.mjs ENVELOPE_JSON (KEY_TEXT | --password PASSWORD). Prints the text.
import { webcrypto } from 'node:crypto'

const { subtle } = webcrypto
const [envelopeText, mode, secret] = process.argv.slice(2)
const envelope = JSON.parse(envelopeText)
const bytes = (text) => new Uint8Array(Buffer.from(text, 'base64url'))
const aes = async (key, iv, data) => new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, data))

let contentKey
if (mode === '--password') {
  const { kdf, wrappedKey } = envelope
  const base = await subtle.importKey('raw', new TextEncoder().encode(secret), 'PBKDF2', false, ['deriveKey'])
  const wrapKey = await subtle.deriveKey(
    { name: 'PBKDF2', hash: kdf.hash, salt: bytes(kdf.salt), iterations: kdf.iterations },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['decrypt'],
  )
  contentKey = await aes(wrapKey, bytes(wrappedKey.iv), bytes(wrappedKey.ct))
} else {
  contentKey = bytes(mode)
}
const hkdf = await subtle.importKey('raw', contentKey, 'HKDF', false, ['deriveKey'])
const cek = await subtle.deriveKey(
  { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: new TextEncoder().encode('hushlet/v1 aes-gcm content key') },
  hkdf,
  { name: 'AES-GCM', length: 256 },
  false,
  ['decrypt'],
)
const text = new TextDecoder('utf-8', { fatal: true }).decode(await aes(cek, bytes(envelope.iv), bytes(envelope.ciphertext)))
process.stdout.write(text)
