// Keeps keyboard focus inside a modal: Tab and Shift+Tab cycle through its controls, wherever focus
// happens to be, so nothing behind the backdrop can be reached from the keyboard.
const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

export function trapFocus(container: HTMLElement): () => void {
  function onKeydown(e: KeyboardEvent) {
    // WebKitGTK reports Shift+Tab as key "Unidentified" (GTK's ISO_Left_Tab); its code is still Tab.
    if ((e.key !== 'Tab' && e.code !== 'Tab') || e.altKey || e.ctrlKey || e.metaKey) return
    e.preventDefault()
    const controls = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)]
    if (controls.length === 0) return
    const at = controls.indexOf(document.activeElement as HTMLElement)
    const step = e.shiftKey ? -1 : 1
    // From outside the modal, Tab enters at the first control and Shift+Tab at the last.
    const next = at === -1 ? (e.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length
    controls[next].focus()
  }
  document.addEventListener('keydown', onKeydown, { capture: true })
  return () => document.removeEventListener('keydown', onKeydown, { capture: true })
}
