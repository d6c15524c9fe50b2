import { describe, expect, it } from 'vitest'
import { QUIET_KEY, createQuietPreference } from './quiet'

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    data,
  } as unknown as Storage & { data: Map<string, string> }
}

describe('quiet preference', () => {
  it.each([
    ['1', true],
    ['0', false],
    ['true', false],
    [undefined, false],
  ])('reads %s as %s', (stored, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { [QUIET_KEY]: stored })
    expect(createQuietPreference(() => storage).value).toBe(expected)
  })

  it('writes "1" and "0" on every change', () => {
    const storage = memoryStorage()
    const quiet = createQuietPreference(() => storage)
    quiet.value = true
    expect(storage.data.get(QUIET_KEY)).toBe('1')
    quiet.value = false
    expect(storage.data.get(QUIET_KEY)).toBe('0')
  })

  it('survives a storage that throws on read and write', () => {
    const broken = () => {
      throw new DOMException('denied', 'SecurityError')
    }
    const quiet = createQuietPreference(broken)
    expect(quiet.value).toBe(false)
    quiet.value = true
    expect(quiet.value).toBe(true)
  })
})
