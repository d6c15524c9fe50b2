import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { fake } from './shell.fake'
import type { SentNote } from './commands'

vi.mock('./shell', () => import('./shell.fake'))

import SentView from './SentView.vue'

const NOW = Math.floor(new Date(2026, 11, 16, 15, 0, 0).getTime() / 1000)

const note = (id: string, over: Partial<SentNote> = {}): SentNote => ({
  id,
  server: 0,
  createdAt: NOW - 600,
  expiresAt: NOW - 600 + 3600,
  ttlSeconds: 3600,
  source: 'window',
  state: 'waiting',
  openedAt: null,
  ...over,
})

let wrapper: VueWrapper

async function open(answers: Parameters<typeof fake.reset>[0] = {}) {
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] })
  vi.setSystemTime(NOW * 1000)
  fake.reset(answers)
  wrapper = mount(SentView, { attachTo: document.body })
  await flushPromises()
}

const squash = (text: string) => text.replace(/\s+/g, ' ').trim()
const rows = () =>
  wrapper.findAll('.sent-item').map((row) => `${squash(row.find('.sent-meta').text())} | ${row.find('.sent-state').text()}`)
const button = (label: string) => wrapper.findAll('button').filter((b) => b.text() === label)

afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('sent list', () => {
  it('lists notes newest first with lifetime, share time and state', async () => {
    await open({
      list_sent: () => [
        note('old', { createdAt: NOW - 86400 - 3600, expiresAt: NOW - 86400, ttlSeconds: 3600, state: 'expired' }),
        note('opened', { createdAt: NOW - 900, ttlSeconds: 300, state: 'opened', openedAt: NOW - 900 + 185 }),
        note('waiting', { createdAt: NOW - 120, expiresAt: NOW - 120 + 86400, ttlSeconds: 86400, source: 'capture' }),
        note('burned', { createdAt: NOW - 1800, ttlSeconds: 14400, state: 'burned' }),
        note('third-party', { createdAt: NOW - 2400, ttlSeconds: 900, state: 'untracked' }),
        note('lost', { createdAt: NOW - 3000, ttlSeconds: 900, state: 'unknown' }),
      ],
    })
    expect(rows()).toEqual([
      '24 hours · shared 14:58 · hotkey | Unread — expires in about 24 hours',
      '5 minutes · shared 14:45 | Opened 14:48, 3 minutes after sharing',
      '4 hours · shared 14:30 | Burned — the link no longer opens',
      "15 minutes · shared 14:20 | This server doesn't report opens",
      '15 minutes · shared 14:10 | The server no longer knows this note',
      '1 hour · shared yesterday 14:00 | Expired unread',
    ])
    // Only a note still waiting can be burned.
    expect(button('Burn now')).toHaveLength(1)
  })

  it('moves the time left on while shown, and follows the core as states change', async () => {
    await open({ list_sent: () => [note('a', { expiresAt: NOW + 300 })] })
    expect(rows()[0]).toContain('expires in 5 minutes')
    await vi.advanceTimersByTimeAsync(240_000)
    expect(rows()[0]).toContain('expires in 1 minute')
    fake.emit('sent-changed', [note('a', { state: 'opened', openedAt: NOW + 200 })])
    await flushPromises()
    expect(rows()[0]).toContain('Opened 15:03')
  })

  it('burns only after the confirmation, and can be talked out of it', async () => {
    const burned = [note('a', { state: 'burned' })]
    await open({ list_sent: () => [note('a')], burn_note: () => burned })
    await button('Burn now')[0].trigger('click')
    expect(fake.names()).not.toContain('burn_note')
    expect(wrapper.text()).toContain('Burn it? The link stops working for good')
    await button('Keep')[0].trigger('click')
    expect(button('Burn')).toHaveLength(0)

    await button('Burn now')[0].trigger('click')
    await button('Burn')[0].trigger('click')
    await flushPromises()
    expect(fake.argsOf('burn_note')).toEqual([{ server: 0, id: 'a' }])
    expect(rows()).toEqual(['1 hour · shared 14:50 | Burned — the link no longer opens'])
  })

  it("shows the core's failure word for word and keeps the note burnable", async () => {
    await open({
      list_sent: () => [note('a')],
      burn_note: () => {
        throw 'This note was already opened.'
      },
    })
    await button('Burn now')[0].trigger('click')
    await button('Burn')[0].trigger('click')
    await flushPromises()
    expect(wrapper.find('.err').text()).toBe('This note was already opened.')
    expect(button('Burn')).toHaveLength(1)
  })

  it('tells apart notes with one id on two servers', async () => {
    const both = () => [note('same', { server: 0, createdAt: NOW - 60 }), note('same', { server: 1, createdAt: NOW - 120 })]
    await open({
      list_sent: both,
      burn_note: () => {
        throw 'Burn failed (503)'
      },
    })
    await button('Burn now')[1].trigger('click')
    expect(wrapper.findAll('.confirm')).toHaveLength(1)
    expect(wrapper.findAll('.sent-item')[1].find('.confirm').exists()).toBe(true)
    await button('Burn')[0].trigger('click')
    await flushPromises()
    expect(fake.argsOf('burn_note')).toEqual([{ server: 1, id: 'same' }])
    expect(wrapper.findAll('.err')).toHaveLength(1)
    expect(wrapper.findAll('.sent-item')[1].find('.err').text()).toBe('Burn failed (503)')
    // The first note was never asked about and can still be burned on its own.
    expect(wrapper.findAll('.sent-item')[0].find('.burn').exists()).toBe(true)
  })

  it('says so when nothing was shared, and when the core cannot list', async () => {
    await open({ list_sent: () => [] })
    expect(wrapper.text()).toContain('Nothing shared yet.')
    wrapper.unmount()
    await open({})
    expect(wrapper.text()).toContain('Nothing shared yet.')
  })

  it('stops listening and ticking when it closes', async () => {
    await open({ list_sent: () => [] })
    wrapper.unmount()
    expect(fake.listeners.get('sent-changed')?.size ?? 0).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })
})
