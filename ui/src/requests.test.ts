import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { fake } from './shell.fake'
import type { SecretRequest } from './commands'
import { fromBase64Url, toBase64Url } from '../shared/base64url'
import { decodeRequestFragment, generateRequestKeyPair, openAnswer, sealAnswer } from '../shared/request-crypto'

vi.mock('./shell', () => import('./shell.fake'))

import AskView from './AskView.vue'
import RequestsView from './RequestsView.vue'
import AnswerView from './AnswerView.vue'
import App from './App.vue'

const SERVER = 'http://127.0.0.1:8787'
let wrapper: VueWrapper

afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

// WebCrypto works off the microtask queue: wait for what the view shows when it is done.
const until = (selector: string) => vi.waitFor(() => expect(wrapper.find(selector).exists()).toBe(true))
const button = (label: string) => wrapper.findAll('button').find((b) => b.text() === label)

describe('asking for a secret', () => {
  it('makes a key pair, hands only the private key to the core and links the public key and text', async () => {
    let given = ''
    fake.reset({
      create_request: (args) => {
        given = args.privateKeyPkcs8 as string
        return { id: 'req1', server: `${SERVER}/`, keptIn: 'secret-service', expiresAt: 0 }
      },
    })
    wrapper = mount(AskView, { attachTo: document.body })
    await wrapper.find('textarea').setValue('the staging database password')
    await button('Create request link')!.trigger('click')
    await until('input.link-input')
    await flushPromises()

    const [args] = fake.argsOf('create_request')
    expect(args).toMatchObject({ text: 'the staging database password', ttlSeconds: 86400 })
    expect(Object.keys(args).sort()).toEqual(['privateKeyPkcs8', 'text', 'ttlSeconds'])
    const link = (wrapper.find('input.link-input').element as HTMLInputElement).value
    expect(link).toMatch(new RegExp(`^${SERVER}/r/req1#`))
    expect(fake.argsOf('clipboard.write_text')).toEqual([{ text: link }])
    // What the answerer's page reads from the link seals to the key the core keeps.
    const request = decodeRequestFragment(new URL(link).hash)!
    expect(request.text).toBe('the staging database password')
    const blob = await sealAnswer(request.publicKeyRaw, 'req1', 'hunter2')
    expect(await openAnswer(fromBase64Url(given)!, 'req1', blob)).toBe('hunter2')
    expect(wrapper.text()).not.toContain('ends when Hushlet quits')
  })

  it('says a request kept in memory ends when Hushlet quits, and shows the core refusing', async () => {
    fake.reset({ create_request: () => ({ id: 'r', server: SERVER, keptIn: 'memory', expiresAt: 0 }) })
    wrapper = mount(AskView, { attachTo: document.body })
    await button('Create request link')!.trigger('click')
    await until('[role="note"]')
    expect(wrapper.find('[role="note"]').text()).toContain('the request ends when Hushlet quits')

    fake.reset({
      create_request: () => {
        throw 'This note server does not take secret requests.'
      },
    })
    wrapper.unmount()
    wrapper = mount(AskView, { attachTo: document.body })
    await wrapper.find('textarea').setValue('x'.repeat(201))
    await button('Create request link')!.trigger('click')
    expect(fake.names()).not.toContain('create_request')
    await wrapper.find('textarea').setValue('')
    await button('Create request link')!.trigger('click')
    await until('[role="alert"]')
    await vi.waitFor(() => expect(wrapper.find('[role="alert"]').text()).toBe('This note server does not take secret requests.'))
  })
})

const request = (id: string, over: Partial<SecretRequest> = {}): SecretRequest => ({
  id,
  server: SERVER,
  text: '',
  state: 'waiting',
  createdAt: Math.floor(Date.now() / 1000) - 60,
  expiresAt: Math.floor(Date.now() / 1000) + 3600,
  keptIn: 'secret-service',
  canOpen: false,
  ...over,
})

describe('the requests list', () => {
  it('says each state, cancels a waiting one and opens an answered one', async () => {
    fake.reset({
      list_requests: () => [
        request('w', { text: 'wifi' }),
        request('a', { state: 'answered', canOpen: true, text: 'api key' }),
        request('gone', { state: 'answered' }),
        request('e', { state: 'expired' }),
        request('c', { state: 'cancelled' }),
      ],
      cancel_request: () => [request('w', { state: 'cancelled', text: 'wifi' })],
    })
    wrapper = mount(RequestsView, { attachTo: document.body })
    await flushPromises()
    const states = wrapper.findAll('.request-item').map((row) => row.find('.request-meta').text().split(' · ')[1])
    expect(states).toEqual([
      'Waiting — expires in about an hour',
      'Answered',
      'Answered — already shown',
      'Expired unanswered',
      'Cancelled',
    ])
    expect(wrapper.findAll('button').filter((b) => b.text() === 'Show secret')).toHaveLength(1)
    await button('Show secret')!.trigger('click')
    expect(wrapper.emitted('open-answer')![0][0]).toMatchObject({ id: 'a', server: SERVER })

    await button('Cancel request')!.trigger('click')
    await flushPromises()
    expect(fake.argsOf('cancel_request')).toEqual([{ server: SERVER, id: 'w' }])
    expect(wrapper.find('.request-meta').text()).toContain('Cancelled')
    expect(button('Cancel request')).toBeUndefined()
  })
})

describe('the answer', () => {
  async function sealedFor(answer: string, id = 'req1') {
    const pair = await generateRequestKeyPair()
    return { blob: await sealAnswer(pair.publicKeyRaw, id, answer), key: toBase64Url(pair.privateKeyPkcs8), pair }
  }

  it('shows exactly what was sent and copies it', async () => {
    const secret = '  pa$$ word\nline two 🔑 '
    const { blob, key } = await sealedFor(secret)
    fake.reset({ fetch_request_answer: () => ({ blob, privateKeyPkcs8: key }) })
    wrapper = mount(AnswerView, { props: { server: SERVER, id: 'req1', text: 'wifi' }, attachTo: document.body })
    await until('textarea')
    expect(fake.argsOf('fetch_request_answer')).toEqual([{ server: SERVER, id: 'req1' }])
    expect((wrapper.find('textarea').element as HTMLTextAreaElement).value).toBe(secret)
    await button('Copy')!.trigger('click')
    await flushPromises()
    expect(fake.argsOf('clipboard.write_text')).toEqual([{ text: secret }])
  })

  it('refuses a hostile answer and shows nothing of it', async () => {
    const { blob, key } = await sealedFor('never shown')
    const sealed = JSON.parse(blob)
    const ct = fromBase64Url(sealed.ciphertext)!
    const flipped = new Uint8Array(ct)
    flipped[flipped.length - 1] ^= 1
    const offCurve = fromBase64Url(sealed.epk)!
    offCurve[64] ^= 1
    const cases: Array<[string, string]> = [
      ['point off the curve', JSON.stringify({ ...sealed, epk: toBase64Url(offCurve) })],
      ['ciphertext too short', JSON.stringify({ ...sealed, ciphertext: toBase64Url(ct.subarray(0, 15)) })],
      ['ciphertext too long', JSON.stringify({ ...sealed, ciphertext: toBase64Url(new Uint8Array(300_017)) })],
      ['wrong tag', JSON.stringify({ ...sealed, ciphertext: toBase64Url(flipped) })],
      ['sealed for another request', (await sealedFor('x', 'other')).blob],
    ]
    for (const [name, hostile] of cases) {
      fake.reset({ fetch_request_answer: () => ({ blob: hostile, privateKeyPkcs8: key }) })
      wrapper = mount(AnswerView, { props: { server: SERVER, id: 'req1', text: '' }, attachTo: document.body })
      await until('[role="alert"]')
      expect(wrapper.find('[role="alert"]').text(), name).toMatch(/^This answer could not be opened: /)
      expect(wrapper.find('textarea').exists(), name).toBe(false)
      expect(wrapper.text(), name).not.toContain('never shown')
      wrapper.unmount()
    }
  })

  it("shows the core's refusal when the answer is gone", async () => {
    fake.reset({
      fetch_request_answer: () => {
        throw 'The note server no longer has this answer.'
      },
    })
    wrapper = mount(AnswerView, { props: { server: SERVER, id: 'req1', text: '' }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('The note server no longer has this answer.')
  })

  it('opens from the tray, the title bar and the notification click', async () => {
    const { blob, key } = await sealedFor('from the notification')
    fake.reset({
      list_requests: () => [request('req1', { state: 'answered', canOpen: true, text: 'wifi' })],
      fetch_request_answer: () => ({ blob, privateKeyPkcs8: key }),
    })
    wrapper = mount(App, { attachTo: document.body })
    await flushPromises()
    fake.emit('open-request')
    await flushPromises()
    expect(wrapper.find('#request-text').exists()).toBe(true)
    fake.emit('request-answered', { server: SERVER, id: 'req1' })
    await until('textarea.secret')
    expect((wrapper.find('textarea.secret').element as HTMLTextAreaElement).value).toBe('from the notification')
    expect(wrapper.text()).toContain('You asked for: wifi')
    await wrapper.find('button[aria-label="Back"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('textarea.secret').exists()).toBe(false)
    await wrapper.find('button[aria-label="Request a secret"]').trigger('click')
    expect(wrapper.find('#request-text').exists()).toBe(true)
  })
})
