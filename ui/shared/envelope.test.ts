import { createCipheriv, createDecipheriv, hkdfSync, pbkdf2Sync } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import { buildShareLink, sealNote, toBase64Url, type Envelope } from './envelope'

// An independent reader of envelopes, written against node:crypto rather than WebCrypto.
const b64 = (text: string) => Buffer.from(text, 'base64url')

function gcmOpen(key: Buffer, iv: Buffer, sealed: Buffer): Buffer {
  const decipher = createDecipheriv('aes-256-gcm', key, iv)
  decipher.setAuthTag(sealed.subarray(sealed.length - 16))
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()])
}

function openEnvelope(blob: Envelope, secret: { key?: string; password?: string }): string {
  let contentKey: Buffer
  if (blob.hasPassword) {
    const kdf = blob.kdf!
    const passwordKey = pbkdf2Sync(secret.password!, b64(kdf.salt), kdf.iterations, 32, 'sha512')
    contentKey = gcmOpen(passwordKey, b64(blob.wrappedKey!.iv), b64(blob.wrappedKey!.ct))
  } else {
    contentKey = b64(secret.key!)
  }
  const cek = Buffer.from(hkdfSync('sha256', contentKey, Buffer.alloc(0), 'hushlet/v1 aes-gcm content key', 32))
  return gcmOpen(cek, b64(blob.iv), b64(blob.ciphertext)).toString('utf8')
}

// Deterministic "random" bytes: each draw is filled with its own counter, so vectors are fixed.
function countingRandom() {
  let draw = 0
  return (length: number) => new Uint8Array(length).fill(++draw)
}

const B64URL = /^[A-Za-z0-9_-]*$/

describe('sealNote', () => {
  it.each([
    ['plain text', 'the launch code is 0000'],
    ['white space kept as typed', '  two spaces\n\tand a tab  '],
    ['non-ASCII and astral characters', 'Grüße — 日本語 🔐'],
  ])('opens with the key text: %s', async (_, text) => {
    const { blob, keyB64 } = await sealNote(text, null)
    expect(keyB64).toHaveLength(22)
    expect(openEnvelope(blob, { key: keyB64! })).toBe(text)
  })

  it('opens with the password only, and forgets the key', async () => {
    const text = 'Passwörter 🔑'
    const { blob, keyB64 } = await sealNote(text, 'correct horse ✓')
    expect(keyB64).toBeNull()
    expect(blob.hasPassword).toBe(true)
    expect(openEnvelope(blob, { password: 'correct horse ✓' })).toBe(text)
    expect(() => openEnvelope(blob, { password: 'correct horse' })).toThrow()
  })

  it('treats a single space as a password and an empty one as none', async () => {
    const spaced = await sealNote('x', ' ')
    expect(spaced.keyB64).toBeNull()
    expect(openEnvelope(spaced.blob, { password: ' ' })).toBe('x')
    const empty = await sealNote('x', '')
    expect(empty.blob.hasPassword).toBe(false)
    expect(empty.keyB64).toHaveLength(22)
  })

  it('builds the members in order with the fixed shapes', async () => {
    const plain = (await sealNote('hello', null)).blob
    expect(Object.keys(plain)).toEqual(['v', 'alg', 'ciphertext', 'iv', 'hasPassword', 'kdf', 'wrappedKey'])
    expect(plain).toMatchObject({ v: 1, alg: 'A256GCM', hasPassword: false, kdf: null, wrappedKey: null })

    const locked = (await sealNote('hello', 'pw')).blob
    expect(Object.keys(locked)).toEqual(['v', 'alg', 'ciphertext', 'iv', 'hasPassword', 'kdf', 'wrappedKey'])
    expect(Object.keys(locked.kdf!)).toEqual(['type', 'hash', 'iterations', 'salt'])
    expect(Object.keys(locked.wrappedKey!)).toEqual(['ct', 'iv'])
    // The JSON is what the server stores: iterations must be a number there.
    expect(JSON.stringify(locked.kdf)).toMatch(/"iterations":310000,/)
    expect(locked.kdf).toMatchObject({ type: 'PBKDF2', hash: 'SHA-512', iterations: 310000 })
    expect(locked.kdf!.salt).toHaveLength(22)
    expect(locked.wrappedKey!.ct).toHaveLength(43)
    expect(locked.wrappedKey!.iv).toHaveLength(16)
    expect(locked.iv).toHaveLength(16)
  })

  it('sizes the ciphertext by UTF-8 bytes and never pads or uses + and /', async () => {
    for (const text of ['', 'a', 'ÿÿÿ', '€'.repeat(50), '🙂'.repeat(33)]) {
      const { blob, keyB64 } = await sealNote(text, 'pw?>~')
      const n = Buffer.byteLength(text, 'utf8')
      expect(b64(blob.ciphertext)).toHaveLength(n + 16)
      expect(blob.ciphertext).toHaveLength(Math.ceil((4 * (n + 16)) / 3))
      for (const value of [blob.ciphertext, blob.iv, blob.kdf!.salt, blob.wrappedKey!.ct, blob.wrappedKey!.iv]) {
        expect(value).toMatch(B64URL)
      }
      expect(keyB64).toBeNull()
    }
  })

  it('draws fresh values for every sealing', async () => {
    const a = await sealNote('same text', null)
    const b = await sealNote('same text', null)
    expect(a.keyB64).not.toBe(b.keyB64)
    expect(a.blob.iv).not.toBe(b.blob.iv)
    expect(a.blob.ciphertext).not.toBe(b.blob.ciphertext)
    const c = await sealNote('same text', 'pw')
    const d = await sealNote('same text', 'pw')
    expect(c.blob.kdf!.salt).not.toBe(d.blob.kdf!.salt)
    expect(c.blob.wrappedKey!.iv).not.toBe(d.blob.wrappedKey!.iv)
  })

  it('matches known answers computed with node:crypto from pinned random bytes', async () => {
    // Draw order: content key (1s), iv (2s), salt (3s), wrapping iv (4s).
    const { blob } = await sealNote('known answer ✓', 'pw', countingRandom())
    const contentKey = Buffer.alloc(16, 1)
    const cek = Buffer.from(hkdfSync('sha256', contentKey, Buffer.alloc(0), 'hushlet/v1 aes-gcm content key', 32))
    const passwordKey = pbkdf2Sync('pw', Buffer.alloc(16, 3), 310000, 32, 'sha512')
    const seal = (key: Buffer, iv: Buffer, data: Buffer) => {
      const c = createCipheriv('aes-256-gcm', key, iv)
      return Buffer.concat([c.update(data), c.final(), c.getAuthTag()]).toString('base64url')
    }
    expect(blob).toEqual({
      v: 1,
      alg: 'A256GCM',
      ciphertext: seal(cek, Buffer.alloc(12, 2), Buffer.from('known answer ✓')),
      iv: 'AgICAgICAgICAgIC',
      hasPassword: true,
      kdf: { type: 'PBKDF2', hash: 'SHA-512', iterations: 310000, salt: 'AwMDAwMDAwMDAwMDAwMDAw' },
      wrappedKey: { ct: seal(passwordKey, Buffer.alloc(12, 4), contentKey), iv: 'BAQEBAQEBAQEBAQE' },
    })
    // Pinned as well, so a change in node's side can't hide a change in ours.
    expect(blob.ciphertext).toBe('IV5Yay-O60ajgvEUt6Do3Njg_sWTB0UnOG-JDDQ_uD4')
    expect(blob.wrappedKey!.ct).toBe('qvYVTwK1iYFeWCNmrKoDhitheAHB12spdfnK12ndZYs')
  })

  it('rejects with the crypto error object when a step fails', async () => {
    // A zero-length IV is refused by AES-GCM.
    const badRandom = (length: number) => new Uint8Array(length === 12 ? 0 : length)
    await expect(sealNote('text', null, badRandom)).rejects.toBeInstanceOf(Error)
  })
})

describe('toBase64Url and buildShareLink', () => {
  it.each([
    [[], ''],
    [[0xfb], '-w'],
    [[0xff, 0xff], '__8'],
    [[0xfb, 0xff, 0xbf], '-_-_'],
  ])('encodes %j as %s', (bytes, text) => {
    expect(toBase64Url(new Uint8Array(bytes))).toBe(text)
  })

  it('encodes large buffers in one piece', () => {
    const big = new Uint8Array(300_001).map((_, i) => i)
    expect(toBase64Url(big)).toBe(Buffer.from(big).toString('base64url'))
  })

  it('appends the key only when there is one', () => {
    expect(buildShareLink('abc123', 'KEY_text-22chars______')).toBe('http://127.0.0.1:8787/n/abc123#KEY_text-22chars______')
    expect(buildShareLink('abc123', null)).toBe('http://127.0.0.1:8787/n/abc123')
    expect(buildShareLink('abc123', '')).toBe('http://127.0.0.1:8787/n/abc123')
  })
})
