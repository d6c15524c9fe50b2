// The only module that touches the bridge the shell injects at document start. Everything else
// goes through these typed functions, so tests replace this one module.

export type EventHandler = (payload: unknown) => void
export type Unlisten = () => void

interface Bridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: EventHandler): Unlisten
  keepWhile?(check: () => boolean): void
  readonly hotkeysSupported?: boolean
}

declare global {
  interface Window {
    __HUSHLET__?: Bridge
  }
}

// Failures travel as plain text, like the core's own; a missing bridge is one more such failure.
const NO_BRIDGE = 'The Hushlet shell is not available.'

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__HUSHLET__
  if (!bridge) return Promise.reject(NO_BRIDGE)
  return bridge.invoke(name, args) as Promise<T>
}

export function listen(event: string, handler: EventHandler): Unlisten {
  const bridge = window.__HUSHLET__
  if (!bridge) return () => {}
  return bridge.listen(event, handler)
}

// While the window is hidden the shell may let an idle page go and load it afresh when it is next
// needed; `check` tells it whether the page holds anything the user would miss.
export function keepWhileHidden(check: () => boolean): void {
  window.__HUSHLET__?.keepWhile?.(check)
}

// False where the desktop offers apps no global hotkey at all (GNOME before 48, wlroots): the user's
// own desktop shortcut running `hushlet-desktop --capture` is the way there. Fixed for the run.
export function hotkeysSupported(): boolean {
  return window.__HUSHLET__?.hotkeysSupported ?? true
}

export function setWindowSize(width: number, height: number): Promise<void> {
  return invoke('window.set_size', { width, height })
}

export function hideWindow(): Promise<void> {
  return invoke('window.hide')
}

export function startDragging(): Promise<void> {
  return invoke('window.start_dragging')
}

export function writeClipboardText(text: string): Promise<void> {
  return invoke('clipboard.write_text', { text })
}

export function isNotificationPermitted(): Promise<boolean> {
  return invoke('notification.is_permission_granted')
}

export function requestNotificationPermission(): Promise<'granted' | 'denied' | 'default'> {
  return invoke('notification.request_permission')
}

export function notify(title: string, body: string): Promise<void> {
  return invoke('notification.notify', { title, body })
}
