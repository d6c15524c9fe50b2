// Turns key presses into accelerator text for the core, and accelerator text into what we show.

export type KeyPress = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>

export function isMac(userAgent: string = navigator.userAgent): boolean {
  return /mac/i.test(userAgent)
}

// The physical key position, never the typed character, so the combo survives layout changes.
function keyName(code: string): string | null {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3)
  if (/^Digit[0-9]$/.test(code)) return code.slice(5)
  if (code === 'Space') return 'Space'
  return null
}

// Null unless the press names an accepted key with at least one modifier held.
export function acceleratorFromKeyEvent(e: KeyPress): string | null {
  const key = keyName(e.code)
  const mods = [
    e.ctrlKey && 'Control',
    e.altKey && 'Alt',
    e.shiftKey && 'Shift',
    e.metaKey && 'Super',
  ].filter((m): m is string => !!m)
  if (!key || mods.length === 0) return null
  return [...mods, key].join('+')
}

const MAC_NAMES: Record<string, string> = { Control: '⌃', Alt: '⌥', Shift: '⇧', Super: '⌘' }
const OTHER_NAMES: Record<string, string> = { Control: 'Ctrl', Super: 'Win' }

export function formatAccelerator(accelerator: string, mac: boolean = isMac()): string {
  const names = mac ? MAC_NAMES : OTHER_NAMES
  return accelerator
    .split('+')
    .map((part) => names[part] ?? part)
    .join(' + ')
}

export function modifierHint(mac: boolean = isMac()): string {
  return mac ? '⌘ / ⌃ / ⌥ / ⇧' : 'Ctrl / Alt / Shift / Win'
}
