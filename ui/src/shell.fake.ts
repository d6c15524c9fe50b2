// A stand-in for shell.ts in component tests: answers calls from a table, records them in order,
// and lets a test emit core events.
import type { EventHandler, Unlisten } from './shell'

type Answer = (args: Record<string, unknown>) => unknown

export const fake = {
  calls: [] as Array<[string, Record<string, unknown>]>,
  answers: {} as Record<string, Answer>,
  listeners: new Map<string, Set<EventHandler>>(),
  keep: null as (() => boolean) | null,
  hotkeysSupported: true,

  reset(answers: Record<string, Answer> = {}) {
    this.calls = []
    this.listeners.clear()
    this.keep = null
    this.hotkeysSupported = true
    this.answers = {
      get_hotkey_status: () => ({ enabled: false, accelerator: null, registered: false, reason: null }),
      'window.set_size': () => null,
      'clipboard.write_text': () => null,
      ...answers,
    }
  },
  names() {
    return this.calls.map(([name]) => name)
  },
  argsOf(name: string) {
    return this.calls.filter(([n]) => n === name).map(([, args]) => args)
  },
  emit(event: string, payload: unknown = null) {
    this.listeners.get(event)?.forEach((handler) => handler(payload))
  },
}

// An answer that throws a string fails the call with that text, as the bridge does.
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  fake.calls.push([name, args])
  const answer = fake.answers[name]
  if (!answer) return Promise.reject(`Command ${name} not found`)
  return Promise.resolve().then(() => answer(args) as T)
}

export function listen(event: string, handler: EventHandler): Unlisten {
  if (!fake.listeners.has(event)) fake.listeners.set(event, new Set())
  fake.listeners.get(event)!.add(handler)
  return () => fake.listeners.get(event)?.delete(handler)
}

export function keepWhileHidden(check: () => boolean): void {
  fake.keep = check
}

export const hotkeysSupported = () => fake.hotkeysSupported
export const setWindowSize = (width: number, height: number) => invoke<void>('window.set_size', { width, height })
export const hideWindow = () => invoke<void>('window.hide')
export const startDragging = () => invoke<void>('window.start_dragging')
export const writeClipboardText = (text: string) => invoke<void>('clipboard.write_text', { text })
export const isNotificationPermitted = () => invoke<boolean>('notification.is_permission_granted')
export const requestNotificationPermission = () =>
  invoke<'granted' | 'denied' | 'default'>('notification.request_permission')
export const notify = (title: string, body: string) => invoke<void>('notification.notify', { title, body })
