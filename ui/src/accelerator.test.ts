import { describe, expect, it } from 'vitest'
import { acceleratorFromKeyEvent, formatAccelerator, isMac, modifierHint, type KeyPress } from './accelerator'

const press = (code: string, mods: Partial<Omit<KeyPress, 'code'>> = {}): KeyPress => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
})

describe('acceleratorFromKeyEvent', () => {
  it.each([
    ['Shift+K', press('KeyK', { shiftKey: true }), 'Shift+K'],
    ['modifiers in fixed order', press('KeyK', { metaKey: true, shiftKey: true }), 'Shift+Super+K'],
    ['all four', press('KeyA', { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true }), 'Control+Alt+Shift+Super+A'],
    ['main-row digit', press('Digit7', { ctrlKey: true }), 'Control+7'],
    ['space', press('Space', { altKey: true }), 'Alt+Space'],
    // A French layout types "a" on the Q position: the code wins.
    ['physical position', { ...press('KeyQ', { ctrlKey: true }), key: 'a' } as KeyPress, 'Control+Q'],
    ['no modifier', press('KeyK'), null],
    ['function key', press('F5', { ctrlKey: true }), null],
    ['arrow key', press('ArrowUp', { shiftKey: true }), null],
    ['keypad digit', press('Numpad1', { ctrlKey: true }), null],
    ['lone modifier', press('ShiftLeft', { shiftKey: true }), null],
    ['lower-case code', press('Keyk', { shiftKey: true }), null],
  ])('%s', (_, event, expected) => {
    expect(acceleratorFromKeyEvent(event)).toBe(expected)
  })
})

describe('formatAccelerator and the platform', () => {
  it.each([
    ['Shift+Super+K', true, '⇧ + ⌘ + K'],
    ['Control+Alt+Space', true, '⌃ + ⌥ + Space'],
    ['Shift+Super+K', false, 'Shift + Win + K'],
    ['Control+Alt+7', false, 'Ctrl + Alt + 7'],
    ['CmdOrCtrl+K', false, 'CmdOrCtrl + K'],
  ])('%s on mac=%s shows %s', (accelerator, mac, shown) => {
    expect(formatAccelerator(accelerator, mac)).toBe(shown)
  })

  it('counts any user agent containing "mac" as macOS', () => {
    expect(isMac('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15')).toBe(true)
    expect(isMac('something MAC-like')).toBe(true)
    expect(isMac('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15')).toBe(false)
    expect(modifierHint(true)).toBe('⌘ / ⌃ / ⌥ / ⇧')
    expect(modifierHint(false)).toBe('Ctrl / Alt / Shift / Win')
  })
})
