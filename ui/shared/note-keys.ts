// The two keys of a note envelope, derived the same way by the app that seals a note and by the
// reader page that opens it: one definition, so the two cannot drift apart.

const HKDF_INFO = new TextEncoder().encode('hushlet/v1 aes-gcm content key')

type KeyUse = 'encrypt' | 'decrypt'

// The AES-256-GCM key for the note's text, from its 16-byte content key.
export async function contentEncryptionKey(contentKey: Uint8Array<ArrayBuffer>, use: KeyUse): Promise<CryptoKey> {
  const subtle = crypto.subtle
  const base = await subtle.importKey('raw', contentKey, 'HKDF', false, ['deriveKey'])
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: HKDF_INFO },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    [use],
  )
}

export interface PasswordKdf {
  hash: string
  salt: Uint8Array<ArrayBuffer>
  iterations: number
}

// The AES-256-GCM key that wraps the content key of a password note.
export async function passwordKey(password: string, kdf: PasswordKdf, use: KeyUse): Promise<CryptoKey> {
  const subtle = crypto.subtle
  const base = await subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveKey'])
  return subtle.deriveKey(
    { name: 'PBKDF2', hash: kdf.hash, salt: kdf.salt, iterations: kdf.iterations },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    [use],
  )
}
