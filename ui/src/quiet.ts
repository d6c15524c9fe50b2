// The quiet-capture preference: the page's one stored setting, shared by the main and settings views.
import { computed, ref, type WritableComputedRef } from 'vue'

export const QUIET_KEY = 'hushlet:quiet-hotkey'

export function createQuietPreference(storage: () => Storage): WritableComputedRef<boolean> {
  const read = () => {
    try {
      return storage().getItem(QUIET_KEY) === '1'
    } catch {
      return false
    }
  }
  // Read once: the page is the only writer.
  const value = ref(read())
  return computed({
    get: () => value.value,
    set: (next: boolean) => {
      value.value = next
      try {
        storage().setItem(QUIET_KEY, next ? '1' : '0')
      } catch {
        // Storage may be full or disabled; the choice still holds for this run.
      }
    },
  })
}

export const quietHotkey = createQuietPreference(() => window.localStorage)
