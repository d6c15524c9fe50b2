import { createDecipheriv, hkdfSync } from 'node:crypto'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from './shell.fake'
import type { Envelope } from '../shared/envelope'

vi.mock('./shell', () => import('./shell.fake'))
vi.mock('./sizing', () => ({
  startAutoSize: vi.fn(() => stopAutoSize),
  fitWidthToLink: vi.fn(async () => {}),
  resetWindowWidth: vi.fn(),
}))
vi.mock('../shared/envelope', async (importOriginal) => {
  const real = await importOriginal<typeof import('../shared/envelope')>()
  return { ...real, sealNote: vi.fn(real.sealNote) }
})

const stopAutoSize = vi.hoisted(() => vi.fn())

import App from './App.vue'
import { sealNote } from '../shared/envelope'
import { fitWidthToLink, resetWindowWidth, startAutoSize } from './sizing'
import { quietHotkey } from './quiet'
import decodeQR from 'qr/decode.js'

const BASE = 'http://127.0.0.1:8787/n/'

function openWithKey(blob: Envelope, key: string): string {
  const cek = Buffer.from(hkdfSync('sha256', Buffer.from(key, 'base64url'), Buffer.alloc(0), 'hushlet/v1 aes-gcm content key', 32))
  const sealed = Buffer.from(blob.ciphertext, 'base64url')
  const d = createDecipheriv('aes-256-gcm', cek, Buffer.from(blob.iv, 'base64url'))
  d.setAuthTag(sealed.subarray(-16))
  return Buffer.concat([d.update(sealed.subarray(0, -16)), d.final()]).toString('utf8')
}

// A promise the test settles by hand, to look at the page while a call is under way.
function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

let wrapper: VueWrapper

// WebCrypto works off the microtask queue, so wait for every sealing, then for what follows it.
async function idle() {
  await flushPromises()
  await Promise.allSettled(vi.mocked(sealNote).mock.results.map((r) => r.value))
  await flushPromises()
}

async function mountApp(answers: Parameters<typeof fake.reset>[0] = {}) {
  fake.reset({ upload_note: () => 'note42', show_main_window: () => null, ...answers })
  wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

const text = () => wrapper.text()
const submitButton = () => wrapper.find('button.btn-block:not(.btn-ghost)')
const linkValue = () => (wrapper.find('input[readonly]').element as HTMLInputElement).value
// Every field's text: the link lives in an input's value, which the page's text does not show.
const fieldValues = () =>
  wrapper.findAll('input, textarea').map((f) => (f.element as HTMLInputElement).value).join('\n')
// What the page still holds in memory, beyond what it shows.
const held = () => wrapper.vm as unknown as { link: string }
const focused = () => document.activeElement?.textContent?.trim()

// A key press where the focus is, as the page would get it; returns the event.
function press(key: string, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })
  ;(document.activeElement ?? document.body).dispatchEvent(event)
  return event
}

async function compose(content: string, password = '') {
  await wrapper.find('textarea').setValue(content)
  await wrapper.find('input[type="password"]').setValue(password)
}

async function share(content: string, password = '') {
  await compose(content, password)
  await submitButton().trigger('click')
  await idle()
}

beforeEach(() => {
  quietHotkey.value = false
  vi.clearAllMocks()
})

afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

describe('share from the form', () => {
  it('seals, uploads with the lifetime, copies and shows the link once', async () => {
    const upload = deferred<string>()
    await mountApp({ upload_note: () => upload.promise })
    await wrapper.find('select').setValue('3600')
    await compose('  the vault code is 0451  ')
    await submitButton().trigger('click')
    await idle()

    expect(submitButton().text()).toBe('Encrypting…')
    expect(submitButton().attributes('disabled')).toBeDefined()

    upload.resolve('note42')
    await idle()
    const [{ blob, ttlSeconds }] = fake.argsOf('upload_note') as Array<{ blob: Envelope; ttlSeconds: number }>
    expect(ttlSeconds).toBe(3600)
    expect(blob.hasPassword).toBe(false)

    expect(text()).toContain('Your secure link')
    const link = linkValue()
    expect(link).toMatch(new RegExp(`^${BASE}note42#[A-Za-z0-9_-]{22}$`))
    expect(openWithKey(blob, link.split('#')[1])).toBe('  the vault code is 0451  ')
    expect(fake.argsOf('clipboard.write_text')).toEqual([{ text: link }])
    expect(wrapper.find('.copy-btn').text()).toBe('Copied ✓')
    expect(fitWidthToLink).toHaveBeenCalled()
    expect(fake.names()).not.toContain('show_main_window')
  })

  it('sends a password note without a key in the link', async () => {
    await mountApp()
    await share('secret', 'hunter2')
    const [{ blob }] = fake.argsOf('upload_note') as Array<{ blob: Envelope }>
    expect(blob.hasPassword).toBe(true)
    expect(linkValue()).toBe(`${BASE}note42`)
  })

  it.each([
    ['empty', '', 'Write something first.', '0 / 100000'],
    ['only white space', ' \n\t \n', 'Write something first.', '5 / 100000'],
    ['one unit over the limit', 'a'.repeat(100001), 'Note is too long.', '100001 / 100000'],
    ['astral characters counted twice', '🔐'.repeat(50000) + 'a', 'Note is too long.', '100001 / 100000'],
    ['exactly at the limit', '🔐'.repeat(50000), null, null],
  ])('checks the note: %s', async (_, content, message, counter) => {
    await mountApp()
    await compose(content)
    if (counter) expect(text()).toContain(counter)
    await submitButton().trigger('click')
    await idle()
    if (message) {
      expect(wrapper.find('.err').text()).toBe(message)
      expect(fake.names()).not.toContain('upload_note')
    } else {
      expect(fake.names()).toContain('upload_note')
      expect(text()).toContain('Your secure link')
    }
  })

  it.each([
    ['an upload failure (plain text)', 'upload', 'Something went wrong.'],
    ['a sealing failure (error object)', 'seal', 'The operation failed for an operation-specific reason'],
  ])('reports %s and keeps the note', async (_, where, message) => {
    await mountApp({
      upload_note: () => {
        throw 'Upload failed (503)'
      },
    })
    if (where === 'seal') vi.mocked(sealNote).mockRejectedValueOnce(new DOMException(message, 'OperationError'))
    await share('keep me', 'pw')
    expect(wrapper.find('.err').text()).toBe(message)
    expect((wrapper.find('textarea').element as HTMLTextAreaElement).value).toBe('keep me')
    expect((wrapper.find('input[type="password"]').element as HTMLInputElement).value).toBe('pw')
    expect(submitButton().text()).toBe('Create secure link')
    expect(submitButton().attributes('disabled')).toBeUndefined()
  })

  it('shows "Copy" when the clipboard refuses, and copies again on click', async () => {
    let refuse = true
    await mountApp({
      'clipboard.write_text': () => {
        if (refuse) throw 'Command clipboard.write_text not allowed by ACL'
        return null
      },
    })
    await share('text')
    expect(wrapper.find('.err').exists()).toBe(false)
    expect(wrapper.find('.copy-btn').text()).toBe('Copy')
    refuse = false
    await wrapper.find('.copy-btn').trigger('click')
    await idle()
    expect(wrapper.find('.copy-btn').text()).toBe('Copied ✓')
  })
})

describe('hotkey capture', () => {
  it('replaces the form, drops the password and shows the window', async () => {
    await mountApp()
    await compose('draft that the capture replaces', 'pw')
    fake.emit('hotkey-capture', 'captured selection')
    await idle()
    const [{ blob }] = fake.argsOf('upload_note') as Array<{ blob: Envelope }>
    expect(blob.hasPassword).toBe(false)
    expect(openWithKey(blob, linkValue().split('#')[1])).toBe('captured selection')
    // The link is on the clipboard before the window comes up to show it.
    expect(fake.names().filter((n) => ['clipboard.write_text', 'show_main_window'].includes(n))).toEqual([
      'clipboard.write_text',
      'show_main_window',
    ])
    expect(text()).toContain('Your secure link')
  })

  it('replaces a shown link without asking, and closes an open question about it', async () => {
    let n = 0
    await mountApp({ upload_note: () => `note${++n}` })
    await share('first')
    await wrapper.find('.close-btn').trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(true)
    fake.emit('hotkey-capture', 'second')
    await idle()
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(linkValue()).toContain('/n/note2#')
    expect(fieldValues()).not.toContain('note1')
  })

  it('drops a capture that arrives while busy', async () => {
    const upload = deferred<string>()
    await mountApp({ upload_note: () => upload.promise })
    await share('typed note')
    fake.emit('hotkey-capture', 'lost capture')
    upload.resolve('note42')
    await idle()
    expect(fake.argsOf('upload_note')).toHaveLength(1)
    expect(fake.names()).not.toContain('show_main_window')
  })

  it('reports a failed capture in the form only', async () => {
    await mountApp({
      upload_note: () => {
        throw 'Network error: timeout'
      },
    })
    fake.emit('hotkey-capture', 'selection')
    await idle()
    expect(wrapper.find('.err').text()).toBe('Something went wrong.')
    expect(fake.names()).not.toContain('show_main_window')
  })

  it.each([
    ['already permitted', { granted: true }, true],
    ['permitted on request', { granted: false, request: 'granted' }, true],
    ['refused on request', { granted: false, request: 'denied' }, false],
    ['query fails', { granted: 'fail' }, false],
  ] as const)('in quiet mode copies, notifies (%s) and waits for the window', async (_, perm, notified) => {
    quietHotkey.value = true
    await mountApp({
      'notification.is_permission_granted': () => {
        if (perm.granted === 'fail') throw 'no notification service'
        return perm.granted
      },
      'notification.request_permission': () => ('request' in perm ? perm.request : 'denied'),
      'notification.notify': () => null,
    })
    fake.emit('hotkey-capture', 'quiet selection')
    await idle()

    expect(fake.names()).not.toContain('show_main_window')
    expect(text()).not.toContain('Your secure link')
    expect(fake.argsOf('clipboard.write_text')).toHaveLength(1)
    // The notification says the link is copied, so the copy comes first.
    expect(fake.names().findIndex((n) => n.startsWith('notification.'))).toBeGreaterThan(
      fake.names().indexOf('clipboard.write_text'),
    )
    expect(fake.argsOf('notification.notify')).toEqual(
      notified ? [{ title: 'Hushlet', body: 'Encrypted link copied to clipboard' }] : [],
    )
    if (perm.granted === false) {
      expect(fake.names().indexOf('notification.request_permission')).toBeGreaterThan(
        fake.names().indexOf('notification.is_permission_granted'),
      )
    }

    fake.emit('window-activated')
    await idle()
    expect(text()).toContain('Your secure link')
    expect(linkValue()).toContain(`${BASE}note42#`)
  })

  it('ignores window-activated when nothing is pending', async () => {
    await mountApp()
    fake.emit('window-activated')
    await idle()
    expect(text()).toContain('Create secure link')
  })

  // A quiet capture leaves its link pending; each case then does something and activates the window.
  it.each([
    ['settings open', async () => fake.emit('open-settings'), '.result'],
    [
      'a typed note shared since, then settings open',
      async () => {
        await share('typed since')
        fake.emit('open-settings')
      },
      '.settings',
    ],
    [
      'the pending link shown and closed',
      async () => {
        fake.emit('window-activated')
        await idle()
        await wrapper.find('.close-btn').trigger('click')
        await wrapper.findAll('.modal-actions button').find((b) => b.text() === 'Sent it — close')!.trigger('click')
      },
      '.compose',
    ],
  ])('window-activated after a quiet capture, with %s', async (_, then, shown) => {
    quietHotkey.value = true
    let n = 0
    await mountApp({ upload_note: () => `note${++n}`, 'notification.is_permission_granted': () => false })
    fake.emit('hotkey-capture', 'quiet selection')
    await idle()
    await then()
    await idle()
    fake.emit('window-activated')
    await idle()
    expect(wrapper.find(shown).exists()).toBe(true)
  })
})

describe('result view and the closing question', () => {
  it('is a labelled modal that only its buttons and backdrop close', async () => {
    await mountApp()
    await wrapper.find('select').setValue('300')
    await share('text', 'pw')
    await wrapper.find('.close-btn').trigger('click')

    const dialog = wrapper.find('[role="dialog"]')
    expect(dialog.attributes('aria-modal')).toBe('true')
    expect(wrapper.find(`#${dialog.attributes('aria-labelledby')}`).text()).toBe('Have you sent the link?')
    expect(dialog.text()).toContain(
      'This link is shown only once. After you close this, Hushlet cannot retrieve it again.',
    )

    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await dialog.trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(true)
    await wrapper.find('.modal-backdrop').trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)

    await wrapper.find('.close-btn').trigger('click')
    await wrapper.findAll('.modal-actions button').find((b) => b.text() === 'Keep open')!.trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(linkValue()).toContain(BASE)

    await wrapper.find('.close-btn').trigger('click')
    await wrapper.findAll('.modal-actions button').find((b) => b.text() === 'Sent it — close')!.trigger('click')
    await idle()
    expect(text()).toContain('Create secure link')
    expect((wrapper.find('input[type="password"]').element as HTMLInputElement).value).toBe('')
    expect((wrapper.find('select').element as HTMLSelectElement).value).toBe('300')
    expect(resetWindowWidth).toHaveBeenCalled()
    expect(fieldValues()).not.toContain(BASE)
    expect(held().link).toBe('')
  })

  it('keeps Tab and Shift+Tab inside the question, wherever focus was', async () => {
    await mountApp()
    await share('text')
    await wrapper.find('.close-btn').trigger('click')
    await flushPromises()
    expect(focused()).toBe('Keep open')
    const seen = []
    for (const [key, init] of [
      ['Tab', {}],
      ['Tab', {}],
      ['Tab', { shiftKey: true }],
      // Shift+Tab as WebKitGTK reports it.
      ['Unidentified', { code: 'Tab', shiftKey: true }],
    ] as const) {
      expect(press(key, init).defaultPrevented).toBe(true)
      seen.push(focused())
    }
    expect(seen).toEqual(['Sent it — close', 'Keep open', 'Sent it — close', 'Keep open'])
    // Focus behind the backdrop, set by a script or a click before it opened, comes back in.
    ;(wrapper.find('.copy-btn').element as HTMLElement).focus()
    press('Tab', { shiftKey: true })
    expect(focused()).toBe('Sent it — close')

    await wrapper.findAll('.modal-actions button').find((b) => b.text() === 'Keep open')!.trigger('click')
    await flushPromises()
    expect(press('Tab').defaultPrevented).toBe(false)
  })

  it.each([
    ['the tray', () => fake.emit('open-settings')],
    ['the tray\'s account item', () => fake.emit('open-account')],
    ['the title bar', () => wrapper.find('button[aria-label="Settings"]').trigger('click')],
  ])('closes the question when settings open from %s, and keeps the link', async (_, open) => {
    await mountApp({ get_autostart: () => false, recheck_hotkey: () => ({ enabled: false, accelerator: null, registered: false, reason: null }) })
    await share('text')
    const link = linkValue()
    await wrapper.find('.close-btn').trigger('click')
    await open()
    await idle()
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    expect(wrapper.find('.settings').exists()).toBe(true)
    expect(press('Tab').defaultPrevented).toBe(false)
    await wrapper.find('button[aria-label="Back"]').trigger('click')
    await idle()
    expect(linkValue()).toBe(link)
  })

  it.each([
    ['a press that focuses the field', false, null, true, 'all'],
    ['a press that drags over part of it', false, [5, 12], false, 'part'],
    ['a press in the field that has focus already', true, [3, 3], false, 'caret'],
  ] as const)('link field: %s', async (_, focusedBefore, during, prevented, selection) => {
    await mountApp()
    await share('text')
    const field = wrapper.find('.link-input').element as HTMLInputElement
    if (focusedBefore) field.focus()
    // The press, and the focus it gives, as WebKit orders them.
    field.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }))
    field.focus()
    if (during) field.setSelectionRange(during[0], during[1])
    const up = new MouseEvent('mouseup', { bubbles: true, cancelable: true })
    field.dispatchEvent(up)
    expect(up.defaultPrevented).toBe(prevented)
    const range = [field.selectionStart, field.selectionEnd]
    expect(range).toEqual({ all: [0, field.value.length], part: [5, 12], caret: [3, 3] }[selection])
  })

  it('stores the quiet choice as "1" and "0"', async () => {
    await mountApp()
    await share('text')
    const box = wrapper.find('.quiet-toggle input')
    await box.setValue(true)
    expect(localStorage.getItem('hushlet:quiet-hotkey')).toBe('1')
    await box.setValue(false)
    expect(localStorage.getItem('hushlet:quiet-hotkey')).toBe('0')
  })
})

describe('settings and the hotkey hint', () => {
  it.each([
    ['active', { enabled: true, accelerator: 'Control+Shift+K', registered: true, reason: null }, 'Press Ctrl + Shift + K in any app'],
    ['not registered', { enabled: true, accelerator: 'Control+Shift+K', registered: false, reason: null }, 'Tip: enable a global hotkey'],
    ['disabled', { enabled: false, accelerator: 'Control+Shift+K', registered: true, reason: null }, 'Tip: enable a global hotkey'],
    ['no combination', { enabled: true, accelerator: null, registered: true, reason: null }, 'Tip: enable a global hotkey'],
  ])('shows the hint when the hotkey is %s', async (_, status, hint) => {
    await mountApp({ get_hotkey_status: () => status })
    expect(wrapper.find('.hint').text().replace(/\s+/g, ' ')).toContain(hint)
  })

  it('follows the status the core sends when the desktop answers later', async () => {
    await mountApp({
      get_hotkey_status: () => ({ enabled: true, accelerator: 'Control+Alt+K', registered: false, reason: null }),
    })
    expect(wrapper.find('.hint').text()).toContain('Tip: enable a global hotkey')
    fake.emit('hotkey-changed', { enabled: true, accelerator: 'Control+Alt+K', registered: true, reason: null })
    await idle()
    expect(wrapper.find('.hint kbd').text()).toBe('Ctrl + Alt + K')
  })

  it('opens from every entry and returns to the view it came from', async () => {
    let status = { enabled: false, accelerator: null as string | null, registered: false, reason: null }
    await mountApp({
      get_hotkey_status: () => status,
      recheck_hotkey: () => status,
      get_autostart: () => false,
    })
    const inSettings = () => wrapper.find('.settings').exists()

    await wrapper.find('button.linklike').trigger('click')
    expect(inSettings()).toBe(true)
    status = { enabled: true, accelerator: 'Alt+Space', registered: true, reason: null }
    await wrapper.find('button[aria-label="Back"]').trigger('click')
    await idle()
    expect(wrapper.find('.hint kbd').text()).toBe('Alt + Space')

    await share('text')
    for (const event of ['open-settings', 'open-account']) {
      vi.mocked(fitWidthToLink).mockClear()
      vi.mocked(resetWindowWidth).mockClear()
      fake.emit(event)
      await idle()
      expect(inSettings()).toBe(true)
      expect(resetWindowWidth).toHaveBeenCalledOnce()
      // Opening again while open must not forget where we came from.
      await wrapper.find('button[aria-label="Settings"]').trigger('click')
      await wrapper.find('button[aria-label="Back"]').trigger('click')
      await idle()
      expect(text()).toContain('Your secure link')
      // Back on the link, the window widens to it again.
      expect(fitWidthToLink).toHaveBeenCalledOnce()
    }
  })

  it('lets the shell release it while hidden only when it holds nothing the user would miss', async () => {
    await mountApp()
    const holds = () => fake.keep!()
    expect(holds()).toBe(false)

    const closeLink = async () => {
      await wrapper.find('.close-btn').trigger('click')
      await wrapper.findAll('.modal-actions button').find((b) => b.text() === 'Sent it — close')!.trigger('click')
      await idle()
    }
    const cases: Array<[string, () => Promise<void>, () => Promise<void>]> = [
      ['a draft', () => compose('half a secret'), () => compose('')],
      ['a password', () => compose('', 'pw'), () => compose('', '')],
      ['a shown link', () => share('sent'), closeLink],
      ['the settings view', () => wrapper.find('button[aria-label="Settings"]').trigger('click'),
        () => wrapper.find('button[aria-label="Back"]').trigger('click').then(idle)],
      ['a chosen lifetime', () => wrapper.find('select').setValue('300'), () => wrapper.find('select').setValue('86400')],
    ]
    for (const [what, hold, drop] of cases) {
      await hold()
      expect(holds(), what).toBe(true)
      await drop()
      expect(holds(), `${what} gone`).toBe(false)
    }
  })

  it('starts sizing and listening on mount and stops both on unmount', async () => {
    await mountApp()
    expect(startAutoSize).toHaveBeenCalledOnce()
    expect([...fake.listeners.keys()]).toEqual([
      'hotkey-capture',
      'window-activated',
      'open-settings',
      'open-account',
      'open-request',
      'request-answered',
      'hotkey-changed',
    ])
    wrapper.unmount()
    expect(stopAutoSize).toHaveBeenCalledOnce()
    expect([...fake.listeners.values()].every((set) => set.size === 0)).toBe(true)
  })
})

describe('QR code and the sent list', () => {
  // Draws the shown code's path into pixels, as a camera would see the screen, and reads it back.
  function readQr(): string {
    const svg = wrapper.find('svg.qr-code').element
    const [x0, y0, w] = svg.getAttribute('viewBox')!.split(' ').map(Number)
    const scale = 4
    const size = w * scale
    const data = new Uint8Array(size * size * 4).fill(255)
    const d = svg.querySelector('path')!.getAttribute('d')!
    for (const [, x, y] of d.matchAll(/M(\d+) (\d+)h1v1h-1z/g)) {
      for (let dy = 0; dy < scale; dy++)
        for (let dx = 0; dx < scale; dx++) {
          const px = ((Number(y) - y0) * scale + dy) * size + (Number(x) - x0) * scale + dx
          data.fill(0, px * 4, px * 4 + 3)
        }
    }
    return decodeQR({ width: size, height: size, data })
  }

  it('shows the link as a QR code only when asked, and hides it for every new link or view', async () => {
    await mountApp()
    await share('text')
    expect(wrapper.find('svg.qr-code').exists()).toBe(false)
    await wrapper.findAll('button.linklike').find((b) => b.text() === 'Show QR code')!.trigger('click')
    expect(readQr()).toBe(linkValue())

    fake.emit('hotkey-capture', 'another')
    await idle()
    expect(wrapper.find('.result').exists()).toBe(true)
    expect(wrapper.find('svg.qr-code').exists()).toBe(false)

    await wrapper.findAll('button.linklike').find((b) => b.text() === 'Show QR code')!.trigger('click')
    await wrapper.find('button[aria-label="Sent notes"]').trigger('click')
    await idle()
    await wrapper.find('button[aria-label="Back"]').trigger('click')
    await idle()
    expect(wrapper.find('.result').exists()).toBe(true)
    expect(wrapper.find('svg.qr-code').exists()).toBe(false)
  })

  it('tells the core where each note came from', async () => {
    await mountApp()
    await share('typed')
    fake.emit('hotkey-capture', 'captured')
    await idle()
    expect(fake.argsOf('upload_note').map((a) => a.source)).toEqual(['window', 'capture'])
  })

  it.each([
    ['the title bar', 'form', () => wrapper.find('button[aria-label="Sent notes"]').trigger('click')],
    ['the result view', 'result', () => wrapper.findAll('button.linklike').find((b) => b.text() === 'Sent notes')!.trigger('click')],
  ] as const)('opens from %s and goes back there, through settings too', async (_, from, openSent) => {
    await mountApp({ list_sent: () => [], recheck_hotkey: () => ({ enabled: false, accelerator: null, registered: false, reason: null }), get_autostart: () => false })
    if (from === 'result') await share('text')
    await openSent()
    await idle()
    expect(wrapper.find('.sent').exists()).toBe(true)
    await wrapper.find('button[aria-label="Settings"]').trigger('click')
    await idle()
    await wrapper.find('button[aria-label="Back"]').trigger('click')
    await idle()
    expect(wrapper.find('.sent').exists()).toBe(true)
    await wrapper.find('button[aria-label="Back"]').trigger('click')
    await idle()
    expect(wrapper.find(from === 'result' ? '.result' : '.compose').exists()).toBe(true)
  })
})
