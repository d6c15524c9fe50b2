// Typed wrappers of the core's commands. Failures reject with the core's text as a plain string.
import { invoke } from './shell'
import type { Envelope } from './envelope'

export interface HotkeyStatus {
  enabled: boolean
  accelerator: string | null
  registered: boolean
}

export const uploadNote = (blob: Envelope, ttlSeconds: number) =>
  invoke<string>('upload_note', { blob, ttlSeconds })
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
