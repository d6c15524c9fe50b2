// Typed wrappers of the core's commands. Failures reject with the core's text as a plain string.
import { invoke } from './shell'
import type { Envelope } from '../shared/envelope'
import type { NoteState } from '../shared/sentWords'
export type { SentState } from '../shared/sentWords'

export interface HotkeyStatus {
  enabled: boolean
  accelerator: string | null
  registered: boolean
  // Why it is not registered, as the desktop said ("another app already uses it…"); null otherwise.
  reason: string | null
}

// What the core remembers of a note it stored: never its link, key, password or text.
// Times are Unix seconds.
export interface SentNote extends NoteState {
  id: string
  // Which server the note is on, as a number the core gives each server for this run; the page is
  // never given the address.
  server: number
  ttlSeconds: number
  source: 'window' | 'capture'
}

export const uploadNote = (blob: Envelope, ttlSeconds: number, source: SentNote['source']) =>
  invoke<string>('upload_note', { blob, ttlSeconds, source })
export const listSent = () => invoke<SentNote[]>('list_sent')
export const burnNote = (server: number, id: string) => invoke<SentNote[]>('burn_note', { server, id })
export const getNotifyOpened = () => invoke<boolean>('get_notify_opened')
export const setNotifyOpened = (enabled: boolean) => invoke<boolean>('set_notify_opened', { enabled })
export const getHotkeyStatus = () => invoke<HotkeyStatus>('get_hotkey_status')
export const recheckHotkey = () => invoke<HotkeyStatus>('recheck_hotkey')
export const setHotkeyEnabled = (enabled: boolean) =>
  invoke<HotkeyStatus>('set_hotkey_enabled', { enabled })
export const setHotkey = (accelerator: string | null) =>
  invoke<HotkeyStatus>('set_hotkey', { accelerator })
export const getAutostart = () => invoke<boolean>('get_autostart')
export const setAutostart = (enabled: boolean) => invoke<boolean>('set_autostart', { enabled })
export const showMainWindow = () => invoke<null>('show_main_window')
export const accessibilityTrusted = () => invoke<boolean>('accessibility_trusted')
export const openAccessibilitySettings = () => invoke<null>('open_accessibility_settings')
export const restartApp = () => invoke<void>('restart_app')

// A secret request the user made. The core keeps its id, token, server and text, never its key or
// answer. "answered": someone sent the secret; "unknown": the server no longer knows the request.
export type RequestState = 'waiting' | 'answered' | 'expired' | 'cancelled' | 'unknown'

export interface SecretRequest {
  id: string
  server: string
  text: string
  state: RequestState
  createdAt: number
  expiresAt: number
  keptIn: 'secret-service' | 'memory'
  // Whether its answer can still be shown: it is fetched once, and kept only for this run.
  canOpen: boolean
}

export interface CreatedRequest {
  id: string
  server: string
  keptIn: SecretRequest['keptIn']
  expiresAt: number
}

export const createRequest = (text: string, ttlSeconds: number, privateKeyPkcs8: string) =>
  invoke<CreatedRequest>('create_request', { text, ttlSeconds, privateKeyPkcs8 })
export const listRequests = () => invoke<SecretRequest[]>('list_requests')
export const cancelRequest = (server: string, id: string) =>
  invoke<SecretRequest[]>('cancel_request', { server, id })
export const fetchRequestAnswer = (server: string, id: string) =>
  invoke<{ blob: string; privateKeyPkcs8: string }>('fetch_request_answer', { server, id })
