// @vitest-environment node
// Request answers checked against an independent implementation of the same construction in
// node:crypto, and every kind of hostile answer refused with its own reason.
import { createCipheriv, createDecipheriv, createECDH, createPrivateKey, createPublicKey, diffieHellman, hkdfSync, randomBytes } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import {
  REQUEST_ALG,
  decodeRequestFragment,
  encodeRequestFragment,
  generateRequestKeyPair,
  isP256Point,
  openAnswer,
  sealAnswer,
} from './request-crypto'

const ID = 'Qm9vZ2llV29vZ2llQm9vZw'
const INFO = Buffer.from('hushlet request answer v1')
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')

function publicKeyOfRaw(raw: Uint8Array) {
  const point = Buffer.from(raw)
  return createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: b64(point.subarray(1, 33)), y: b64(point.subarray(33)) }, format: 'jwk' })
}

// What a second implementation of the answer page would post.
function nodeSeal(publicKeyRaw: Uint8Array, id: string, plain: Buffer, over: Record<string, unknown> = {}): string {
  const ephemeral = createECDH('prime256v1')
  const epk = ephemeral.generateKeys()
  const key = Buffer.from(hkdfSync('sha256', ephemeral.computeSecret(Buffer.from(publicKeyRaw)), epk, INFO, 32))
  const iv = randomBytes(12)
  const cipher = createCipheriv('aes-256-gcm', key, iv).setAAD(Buffer.from(id))
  const ciphertext = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()])
  return JSON.stringify({ v: 1, alg: REQUEST_ALG, epk: b64(epk), iv: b64(iv), ciphertext: b64(ciphertext), ...over })
}

function nodeOpen(privateKeyPkcs8: Uint8Array, id: string, blob: string): string {
  const sealed = JSON.parse(blob)
  const epk = Buffer.from(sealed.epk, 'base64url')
  const privateKey = createPrivateKey({ key: Buffer.from(privateKeyPkcs8), format: 'der', type: 'pkcs8' })
  const shared = diffieHellman({ privateKey, publicKey: publicKeyOfRaw(epk) })
  const key = Buffer.from(hkdfSync('sha256', shared, epk, INFO, 32))
  const ct = Buffer.from(sealed.ciphertext, 'base64url')
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(sealed.iv, 'base64url')).setAAD(Buffer.from(id))
  decipher.setAuthTag(ct.subarray(ct.length - 16))
  return Buffer.concat([decipher.update(ct.subarray(0, ct.length - 16)), decipher.final()]).toString('utf8')
}

function compressed(): Buffer {
  const ecdh = createECDH('prime256v1')
  ecdh.generateKeys()
  return ecdh.getPublicKey(null, 'compressed')
}

// A point that is a valid encoding but off the curve: y changed by one.
function offCurve(raw: Uint8Array): Uint8Array {
  const bad = new Uint8Array(raw)
  bad[64] ^= 1
  return bad
}

const pair = await generateRequestKeyPair()

describe('request answers', () => {
  it.each([
    ['a short answer', 'hunter2 ✓ café 😀'],
    ['an empty answer', ''],
    ['the longest answer, 3 UTF-8 bytes a character', '€'.repeat(100_000)],
  ])('%s opens in the other implementation, both ways', async (_, answer) => {
    const { publicKeyRaw, privateKeyPkcs8 } = await generateRequestKeyPair()
    const blob = await sealAnswer(publicKeyRaw, ID, answer)
    expect(Object.keys(JSON.parse(blob))).toEqual(['v', 'alg', 'epk', 'iv', 'ciphertext'])
    expect(nodeOpen(privateKeyPkcs8, ID, blob)).toBe(answer)
    expect(await openAnswer(privateKeyPkcs8, ID, nodeSeal(publicKeyRaw, ID, Buffer.from(answer)))).toBe(answer)
  })

  it('seals each answer under a fresh ephemeral key and iv', async () => {
    const { publicKeyRaw } = await generateRequestKeyPair()
    const [a, b] = [JSON.parse(await sealAnswer(publicKeyRaw, ID, 'x')), JSON.parse(await sealAnswer(publicKeyRaw, ID, 'x'))]
    expect(a.epk).not.toBe(b.epk)
    expect(a.iv).not.toBe(b.iv)
  })

  it('refuses to seal to a damaged key or an over-long answer', async () => {
    const { publicKeyRaw } = await generateRequestKeyPair()
    await expect(sealAnswer(offCurve(publicKeyRaw), ID, 'x')).rejects.toThrow(/not a P-256 public key/)
    await expect(sealAnswer(publicKeyRaw, ID, 'x'.repeat(100_001))).rejects.toThrow(/longer than 100000/)
  })

  describe('hostile answers', () => {
    const { publicKeyRaw, privateKeyPkcs8 } = pair
    const good = JSON.parse(nodeSeal(publicKeyRaw, ID, Buffer.from('secret')))
    const ct = Buffer.from(good.ciphertext, 'base64url')
    const flipped = Buffer.from(ct)
    flipped[flipped.length - 1] ^= 1
    const epk = Buffer.from(good.epk, 'base64url')
    const with_ = (over: Record<string, unknown>) => JSON.stringify({ ...good, ...over })

    it.each([
      // A point off the curve must be refused by our own check: WebKitGTK would derive a secret from it.
      ['a point not on the curve', with_({ epk: b64(offCurve(epk)) }), /"epk" is not a P-256 point/],
      ['the point at infinity spelled as zeros', with_({ epk: b64(new Uint8Array(65)) }), /"epk" is not a P-256 point/],
      ['a compressed point', with_({ epk: b64(compressed()) }), /"epk" is not a P-256 point/],
      ['a ciphertext shorter than its tag', with_({ ciphertext: b64(ct.subarray(0, 15)) }), /"ciphertext" is too short/],
      ['a ciphertext longer than any answer', nodeSeal(publicKeyRaw, ID, Buffer.alloc(300_001, 'a')), /"ciphertext" is too long/],
      ['a wrong tag', with_({ ciphertext: b64(flipped) }), /does not open with this request's key/],
      ['an answer to another request', nodeSeal(publicKeyRaw, 'AAAAAAAAAAAAAAAAAAAAAA', Buffer.from('x')), /does not open/],
      ['an iv of 11 bytes', with_({ iv: b64(randomBytes(11)) }), /"iv" is not 12 bytes/],
      ['another version', with_({ v: 2 }), /unknown format/],
      ['another algorithm', with_({ alg: 'ECDH-X25519-HKDF-SHA256-A256GCM' }), /unknown format/],
      ['a key that is not base64url', with_({ epk: 'not base64url!' }), /"epk" is not base64url/],
      ['text that is not UTF-8', nodeSeal(publicKeyRaw, ID, Buffer.from([0xff, 0xfe])), /not UTF-8/],
      ['not JSON', '{"v":1,', /not JSON/],
      ['a list', '[1]', /not an answer/],
      ['a blob too large to read', ' '.repeat(600_000), /too large/],
    ])('%s', async (_, blob, why) => {
      await expect(openAnswer(privateKeyPkcs8, ID, blob)).rejects.toThrow(why)
    })

    it('another key pair does not open it', async () => {
      const other = await generateRequestKeyPair()
      await expect(openAnswer(other.privateKeyPkcs8, ID, JSON.stringify(good))).rejects.toThrow(/does not open/)
    })
  })

  it('tells points on P-256 from everything else', async () => {
    const { publicKeyRaw } = await generateRequestKeyPair()
    const p = Buffer.from('ffffffff00000001000000000000000000000000ffffffffffffffffffffffff', 'hex')
    const xIsP = Buffer.concat([Buffer.from([4]), p, Buffer.from(publicKeyRaw.subarray(33))])
    const prefix = new Uint8Array(publicKeyRaw)
    prefix[0] = 3
    expect(isP256Point(publicKeyRaw)).toBe(true)
    for (const bad of [offCurve(publicKeyRaw), xIsP, prefix, publicKeyRaw.subarray(0, 64), new Uint8Array(65)])
      expect(isP256Point(bad)).toBe(false)
  })
})

describe('request link fragments', () => {
  it.each(['', 'the staging database password', 'é😀'.repeat(66) + 'xx'])('carry the key and the text %#', async (text) => {
    const { publicKeyRaw } = await generateRequestKeyPair()
    const fragment = encodeRequestFragment(publicKeyRaw, text)
    expect(fragment).toMatch(/^[A-Za-z0-9_-]{87}\.[A-Za-z0-9_-]*$/)
    expect(decodeRequestFragment(`#${fragment}`)).toEqual({ publicKeyRaw, text })
  })

  it('damaged fragments decode to nothing', async () => {
    const { publicKeyRaw } = await generateRequestKeyPair()
    const key = b64(publicKeyRaw)
    const text = (s: string | Buffer) => Buffer.from(s).toString('base64url')
    for (const fragment of [
      key, // no text part
      `${key}.${text('a')}.${text('b')}`,
      `${key.slice(0, -2)}.${text('a')}`, // a 64-byte key
      `${b64(offCurve(publicKeyRaw))}.${text('a')}`,
      `${key}.${text('x'.repeat(201))}`,
      `${key}.${text(Buffer.from([0xc3]))}`, // cut UTF-8
      `${key}.a+b/`,
      '',
    ])
      expect(decodeRequestFragment(fragment), fragment).toBeNull()
    expect(() => encodeRequestFragment(publicKeyRaw, 'x'.repeat(201))).toThrow(/longer than 200/)
  })
})
