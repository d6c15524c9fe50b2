import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from './shell.fake'
import type { HotkeyStatus } from './commands'

vi.mock('./shell', () => import('./shell.fake'))

import SettingsView from './SettingsView.vue'
import { quietHotkey } from './quiet'

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15'
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'

const status = (enabled: boolean, accelerator: string | null, registered: boolean, reason: string | null = null): HotkeyStatus => ({
  enabled,
  accelerator,
  registered,
  reason,
})

let wrapper: VueWrapper

async function open(answers: Parameters<typeof fake.reset>[0] = {}, userAgent = LINUX_UA, hotkeysSupported = true) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent)
  fake.reset({
    recheck_hotkey: () => status(true, 'Control+Shift+K', true),
    get_autostart: () => false,
    accessibility_trusted: () => true,
    ...answers,
  })
  fake.hotkeysSupported = hotkeysSupported
  wrapper = mount(SettingsView, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

// The box's parts, as a reader would hear them.
const box = () =>
  [...wrapper.find('.hotkey-box').element.children].map((part) => part.textContent!.trim()).join(' ')
const button = (label: string) => wrapper.findAll('button').find((b) => b.text() === label)
const buttons = () => wrapper.findAll('.hotkey-row button').map((b) => b.text())
const message = () => wrapper.find('.msg')

// Presses a key on a focused control, the way the page would see it.
function press(code: string, mods: KeyboardEventInit = {}) {
  const target = document.activeElement ?? document.body
  const event = new KeyboardEvent('keydown', { code, key: code, bubbles: true, cancelable: true, ...mods })
  target.dispatchEvent(event)
  return event
}

beforeEach(() => {
  quietHotkey.value = false
})

afterEach(() => {
  wrapper?.unmount()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('opening', () => {
  it.each([
    ['macOS, enabled, untrusted', MAC_UA, status(true, 'Control+K', true), false, ['recheck_hotkey', 'get_autostart', 'accessibility_trusted', 'get_notify_opened'], true],
    ['macOS, disabled', MAC_UA, status(false, null, false), false, ['recheck_hotkey', 'get_autostart', 'get_notify_opened'], false],
    ['macOS, enabled, trusted', MAC_UA, status(true, null, false), true, ['recheck_hotkey', 'get_autostart', 'accessibility_trusted', 'get_notify_opened'], false],
    ['Linux, enabled, untrusted', LINUX_UA, status(true, null, false), false, ['recheck_hotkey', 'get_autostart', 'get_notify_opened'], false],
  ])('loads step by step: %s', async (_, ua, record, trusted, calls, note) => {
    await open({ recheck_hotkey: () => record, accessibility_trusted: () => trusted }, ua)
    expect(fake.names()).toEqual(calls)
    expect(wrapper.find('.ax-note').exists()).toBe(note)
    if (note) {
      expect(wrapper.find('.ax-text').text().replace(/\s+/g, ' ')).toBe(
        '⚠ macOS needs Accessibility permission for Hushlet to read your selection when the hotkey fires. ' +
          'Enable it in System Settings, then restart the app.',
      )
      expect(wrapper.find('.ax-text strong').text()).toBe('Accessibility')
      await button('Open Accessibility Settings')!.trigger('click')
      await button('Restart Hushlet')!.trigger('click')
      expect(fake.names().slice(-2)).toEqual(['open_accessibility_settings', 'restart_app'])
    }
  })

  it('skips the remaining steps after a failed one', async () => {
    await open(
      {
        recheck_hotkey: () => status(true, 'Control+K', true),
        get_autostart: () => {
          throw 'launch agent unreadable'
        },
      },
      MAC_UA,
    )
    expect(fake.names()).toEqual(['recheck_hotkey', 'get_autostart', 'get_notify_opened'])
    expect(message().exists()).toBe(false)
  })

  it.each([
    ['none', status(true, null, false), 'No shortcut set', ['Record'], null],
    ['set and active', status(true, 'Control+Shift+K', true), 'Ctrl + Shift + K', ['Record', 'Clear'], null],
    [
      'set and not active',
      status(true, 'Shift+Super+K', false),
      'Shift + Win + K not active',
      ['Record', 'Clear'],
      "⚠ This shortcut isn't active — another app may already be using it. Pick a different combo.",
    ],
    [
      'refused with a reason',
      status(true, 'Shift+Super+K', false, "the desktop hasn't confirmed it yet"),
      'Shift + Win + K not active',
      ['Record', 'Clear'],
      "⚠ This shortcut isn't active — the desktop hasn't confirmed it yet.",
    ],
  ])('shows the hotkey state: %s', async (_, record, shown, offered, warning) => {
    await open({ recheck_hotkey: () => record })
    expect(box()).toBe(shown)
    expect(buttons()).toEqual(offered)
    expect(message().exists() ? message().text() : null).toBe(warning)
    expect(wrapper.text()).toContain('Needs at least one modifier (Ctrl / Alt / Shift / Win) plus a letter or number.')
  })

  it('uses the macOS symbols there', async () => {
    await open({ recheck_hotkey: () => status(true, 'Shift+Super+K', true) }, MAC_UA)
    expect(box()).toBe('⇧ + ⌘ + K')
    expect(wrapper.text()).toContain('Needs at least one modifier (⌘ / ⌃ / ⌥ / ⇧) plus a letter or number.')
  })
})

describe('recording', () => {
  it('swallows every press until a named key with a modifier, then offers Save and Cancel', async () => {
    await open()
    const input = document.createElement('input')
    document.body.append(input)
    const reachedPage = vi.fn()
    input.addEventListener('keydown', reachedPage)
    document.addEventListener('keydown', reachedPage)

    await button('Record')!.trigger('click')
    expect(box()).toBe('Press a combo… (Esc to cancel)')
    expect(buttons()).toEqual(['Stop'])
    input.focus()
    for (const [code, mods] of [
      ['KeyK', {}],
      ['F5', { ctrlKey: true }],
      ['ArrowUp', { shiftKey: true }],
      ['Numpad1', { ctrlKey: true }],
      ['ShiftLeft', { shiftKey: true }],
    ] as const) {
      expect(press(code, mods).defaultPrevented).toBe(true)
    }
    await flushPromises()
    expect(box()).toBe('Press a combo… (Esc to cancel)')

    // The key types "a" on this layout; the position is what counts.
    const last = new KeyboardEvent('keydown', { code: 'KeyQ', key: 'a', metaKey: true, shiftKey: true, bubbles: true, cancelable: true })
    input.dispatchEvent(last)
    await flushPromises()
    expect(last.defaultPrevented).toBe(true)
    expect(reachedPage).not.toHaveBeenCalled()
    expect(box()).toBe('Shift + Win + Q — not saved')
    expect(buttons()).toEqual(['Save', 'Cancel'])

    // Recording is over: key presses reach the page again.
    expect(press('KeyZ', { ctrlKey: true }).defaultPrevented).toBe(false)
    expect(reachedPage).toHaveBeenCalled()

    await button('Cancel')!.trigger('click')
    expect(box()).toBe('Ctrl + Shift + K')
  })

  it.each([
    ['Escape', async () => void press('Escape')],
    ['Stop', async () => button('Stop')!.trigger('click')],
    ['leaving the view', async () => wrapper.unmount()],
    [
      'turning the hotkey off and on',
      async () => {
        await wrapper.findAll('.toggle input')[0].setValue(false)
        await flushPromises()
        await wrapper.findAll('.toggle input')[0].setValue(true)
      },
    ],
  ])('ends on %s, keeping nothing', async (_, end) => {
    await open({ set_hotkey_enabled: ({ enabled }) => status(enabled as boolean, 'Control+Shift+K', true) })
    await button('Record')!.trigger('click')
    await end()
    await flushPromises()
    if (wrapper.exists()) expect(box()).toBe('Ctrl + Shift + K')
    expect(press('KeyJ', { altKey: true }).defaultPrevented).toBe(false)
  })
})

describe('saving and clearing', () => {
  it.each([
    ['registered', () => status(true, 'Alt+J', true), 'Hotkey set.', 'ok', 'Alt + J', ['Record', 'Clear']],
    [
      'refused by the system',
      () => status(true, 'Alt+J', false),
      "Saved, but it's not active — another app may be using it.",
      'err',
      'Alt + J not active',
      ['Record', 'Clear'],
    ],
    [
      'refused with a reason',
      () => status(true, 'Alt+J', false, 'another app already uses these keys; pick a different combo'),
      "Saved, but it's not active — another app already uses these keys; pick a different combo.",
      'err',
      'Alt + J not active',
      ['Record', 'Clear'],
    ],
    [
      'rejected by the core',
      () => {
        throw "'Alt+J' isn't a valid shortcut"
      },
      "'Alt+J' isn't a valid shortcut",
      'err',
      'Alt + J — not saved',
      ['Save', 'Cancel'],
    ],
    [
      'failing with an error object',
      () => {
        throw new Error('bridge lost')
      },
      'bridge lost',
      'err',
      'Alt + J — not saved',
      ['Save', 'Cancel'],
    ],
  ])('Save when %s', async (_, answer, text, kind, shown, offered) => {
    await open({ set_hotkey: answer })
    await button('Record')!.trigger('click')
    press('KeyJ', { altKey: true })
    await flushPromises()
    await button('Save')!.trigger('click')
    await flushPromises()
    expect(fake.argsOf('set_hotkey')).toEqual([{ accelerator: 'Alt+J' }])
    expect(message().text()).toBe(text)
    expect(message().classes()).toContain(kind)
    expect(box()).toBe(shown)
    expect(buttons()).toEqual(offered)
  })

  it('Clear sends null and says so', async () => {
    await open({ set_hotkey: () => status(true, null, false) })
    await button('Clear')!.trigger('click')
    await flushPromises()
    expect(fake.argsOf('set_hotkey')).toEqual([{ accelerator: null }])
    expect(box()).toBe('No shortcut set')
    expect(message().text()).toBe('Hotkey cleared.')
    expect(message().classes()).toContain('ok')
  })
})

describe('the desktop answering after the view asked', () => {
  const pendingStatus = status(true, 'Control+Alt+K', false, "the desktop hasn't confirmed it yet")

  it('shows each answer the core sends while open, and stops listening when left', async () => {
    await open({ recheck_hotkey: () => pendingStatus })
    expect(box()).toBe('Ctrl + Alt + K not active')
    expect(message().text()).toBe("⚠ This shortcut isn't active — the desktop hasn't confirmed it yet.")

    fake.emit('hotkey-changed', status(true, 'Control+Alt+K', true))
    await flushPromises()
    expect(box()).toBe('Ctrl + Alt + K')
    expect(message().exists()).toBe(false)

    fake.emit('hotkey-changed', status(true, 'Control+Alt+K', false, 'it was declined when the desktop asked'))
    await flushPromises()
    expect(message().text()).toBe("⚠ This shortcut isn't active — it was declined when the desktop asked.")

    wrapper.unmount()
    expect(fake.listeners.get('hotkey-changed')?.size ?? 0).toBe(0)
  })

  it('replaces a message about the earlier state, but keeps a recorded combination and its failure', async () => {
    await open({
      recheck_hotkey: () => pendingStatus,
      set_hotkey: ({ accelerator }) => (accelerator === null ? status(true, null, false) : pendingStatus),
    })
    await button('Record')!.trigger('click')
    press('KeyK', { ctrlKey: true, altKey: true })
    await flushPromises()
    await button('Save')!.trigger('click')
    await flushPromises()
    expect(message().text()).toBe("Saved, but it's not active — the desktop hasn't confirmed it yet.")
    fake.emit('hotkey-changed', status(true, 'Control+Alt+K', true))
    await flushPromises()
    expect(message().exists()).toBe(false)

    fake.answers.set_hotkey = () => {
      throw "'Control+Alt+J' isn't a valid shortcut"
    }
    await button('Record')!.trigger('click')
    press('KeyJ', { ctrlKey: true, altKey: true })
    await flushPromises()
    await button('Save')!.trigger('click')
    await flushPromises()
    fake.emit('hotkey-changed', status(true, 'Control+Alt+K', true))
    await flushPromises()
    expect(box()).toBe('Ctrl + Alt + J — not saved')
    expect(message().text()).toBe("'Control+Alt+J' isn't a valid shortcut")
  })
})

describe('a desktop without global hotkeys', () => {
  const NO_HOTKEYS =
    "This desktop offers no global shortcuts to apps: add a keyboard shortcut in your desktop's settings that " +
    'runs hushlet-desktop --capture.'
  const note = () => {
    const found = wrapper.find('.no-hotkeys')
    return found.exists() ? found.text().replace(/\s+/g, ' ') : null
  }

  it.each([
    ['supported, set but not active', true, status(true, 'Control+Shift+K', false), null,
      "⚠ This shortcut isn't active — another app may already be using it. Pick a different combo."],
    ['supported, off', true, status(false, null, false), null, null],
    // No other app is to blame there, so the view does not say so.
    ['unsupported, set', false, status(true, 'Control+Shift+K', false), NO_HOTKEYS, null],
    ['unsupported, off', false, status(false, null, false), NO_HOTKEYS, null],
  ])('says why only where the desktop has none: %s', async (_, supported, record, sentence, warning) => {
    await open({ recheck_hotkey: () => record }, LINUX_UA, supported)
    expect(note()).toBe(sentence)
    if (sentence) expect(wrapper.find('.no-hotkeys code').text()).toBe('hushlet-desktop --capture')
    expect(message().exists() ? message().text() : null).toBe(warning)
  })

  it('a saved combination is not blamed on another app', async () => {
    await open({ set_hotkey: () => status(true, 'Alt+J', false) }, LINUX_UA, false)
    await button('Record')!.trigger('click')
    press('KeyJ', { altKey: true })
    await flushPromises()
    await button('Save')!.trigger('click')
    await flushPromises()
    expect(message().text()).toBe("Saved, but it's not active on this desktop.")
    expect(note()).toBe(NO_HOTKEYS)
  })
})

describe('checkboxes', () => {
  const enableBox = () => wrapper.findAll('.toggle input')[0]
  const launchBox = () => wrapper.findAll('label.toggle').find((l) => l.text() === 'Launch at startup')!.find('input')

  it('turning the hotkey off hides its section; on macOS turning it on checks the permission', async () => {
    quietHotkey.value = true
    await open(
      {
        set_hotkey_enabled: ({ enabled }) => status(enabled as boolean, 'Control+K', enabled as boolean),
        accessibility_trusted: () => false,
      },
      MAC_UA,
    )
    expect(wrapper.find('.ax-note').exists()).toBe(true)
    await enableBox().setValue(false)
    await flushPromises()
    expect(fake.argsOf('set_hotkey_enabled')).toEqual([{ enabled: false }])
    for (const gone of ['.ax-note', '.hotkey-row', '.quiet-toggle']) expect(wrapper.find(gone).exists()).toBe(false)

    await enableBox().setValue(true)
    await flushPromises()
    expect(fake.names().slice(-2)).toEqual(['set_hotkey_enabled', 'accessibility_trusted'])
    expect(wrapper.find('.ax-note').exists()).toBe(true)
    expect((wrapper.find('.quiet-toggle input').element as HTMLInputElement).checked).toBe(true)
  })

  it('a failed enable change leaves the box as it was', async () => {
    await open({
      set_hotkey_enabled: () => {
        throw 'settings unwritable'
      },
    })
    await enableBox().setValue(false)
    await flushPromises()
    expect((enableBox().element as HTMLInputElement).checked).toBe(true)
    expect(wrapper.find('.hotkey-row').exists()).toBe(true)
  })

  it.each([
    ['succeeds', (v: boolean) => v, true],
    ['fails', () => {
      throw 'could not write the autostart entry'
    }, false],
  ])('launch at startup: a change that %s', async (_, answer, after) => {
    let finish!: () => void
    const gate = new Promise<void>((r) => (finish = r))
    await open({ set_autostart: async ({ enabled }) => (await gate, answer(enabled as boolean)) })
    await launchBox().setValue(true)
    expect(launchBox().attributes('disabled')).toBeDefined()
    finish()
    await flushPromises()
    expect(fake.argsOf('set_autostart')).toEqual([{ enabled: true }])
    expect(launchBox().attributes('disabled')).toBeUndefined()
    expect((launchBox().element as HTMLInputElement).checked).toBe(after)
    expect(message().exists()).toBe(false)
  })

  it('the quiet box is the shared preference', async () => {
    await open()
    await wrapper.find('.quiet-toggle input').setValue(true)
    expect(quietHotkey.value).toBe(true)
    expect(localStorage.getItem('hushlet:quiet-hotkey')).toBe('1')
  })
})

it('shows the account placeholder and goes back', async () => {
  await open()
  const account = wrapper.find('.account')
  expect(account.text().replace(/\s+/g, ' ')).toBe(
    'Account Sign-in (email, Google, GitHub) and quotas are coming soon. Today, text shares work without an account. Sign in — coming soon',
  )
  expect(account.find('button').attributes('disabled')).toBeDefined()
  await wrapper.find('button[aria-label="Back"]').trigger('click')
  expect(wrapper.emitted('back')).toHaveLength(1)
})

describe('read receipts', () => {
  const box = () => wrapper.findAll('label.toggle').find((l) => l.text() === 'Tell me when a note is opened')!.find('input')
  const checked = () => (box().element as HTMLInputElement).checked

  it('shows the core\'s choice, saves changes and reverts a refused one', async () => {
    let failNext = false
    await open({
      get_notify_opened: () => false,
      set_notify_opened: ({ enabled }) => {
        if (failNext) throw 'Could not save the settings'
        return enabled
      },
    })
    expect(checked()).toBe(false)
    await box().setValue(true)
    await flushPromises()
    expect(fake.argsOf('set_notify_opened')).toEqual([{ enabled: true }])
    expect(checked()).toBe(true)
    failNext = true
    await box().setValue(false)
    await flushPromises()
    expect(checked()).toBe(true)
  })

  it('reads as on when the core cannot say, without holding up the hotkey section', async () => {
    await open({})
    expect(checked()).toBe(true)
    expect(wrapper.find('.hotkey-box').exists()).toBe(true)
  })
})
