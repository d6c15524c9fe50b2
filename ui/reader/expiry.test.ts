// The lifetime left as the reader page reads it from the server and says it.
import { describe, expect, it } from 'vitest'
import { expiresInWords, parseExpiresIn } from '../shared/expiry'

describe('expiry', () => {
  it('says the lifetime left in plain words, rounded to what stays true for a while', () => {
    const cases: [number, string][] = [
      [0, 'in less than a minute'],
      [59, 'in less than a minute'],
      [60, 'in 1 minute'],
      [89, 'in 1 minute'],
      [90, 'in 2 minutes'],
      [299, 'in 5 minutes'],
      [14 * 60 + 10, 'in 14 minutes'],
      [3569, 'in 59 minutes'],
      [3570, 'in about an hour'],
      [5399, 'in about an hour'],
      [5400, 'in about 2 hours'],
      [3 * 3600 - 1, 'in about 3 hours'],
      [86_400, 'in about 24 hours'],
    ]
    expect(cases.map(([s]) => [s, expiresInWords(s)])).toEqual(cases)
  })

  it('believes only a whole number of seconds within the longest lifetime', () => {
    for (const good of [0, 1, 300, 86_400]) expect(parseExpiresIn(good), String(good)).toBe(good)
    const bad = [undefined, null, -1, 1.5, 86_401, Infinity, NaN, '300', [300], { s: 300 }, true, 1e300]
    for (const value of bad) expect(parseExpiresIn(value), String(value)).toBeNull()
  })
})
