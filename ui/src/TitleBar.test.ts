import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { fake } from './shell.fake'

vi.mock('./shell', () => import('./shell.fake'))

import TitleBar from './TitleBar.vue'

describe('TitleBar', () => {
  it.each([
    ['the empty bar', '.titlebar', 0, true],
    ['the brand', '.brand', 0, true],
    ['the brand name', '.brand-name', 0, true],
    ['the Settings button', 'button[aria-label="Settings"]', 0, false],
    ['the icon inside the Hide button', '.tb-close svg', 0, false],
    ['the bar with the right button', '.titlebar', 2, false],
  ])('a press on %s drags: %s', async (_, selector, button, drags) => {
    fake.reset({ 'window.start_dragging': () => null })
    const wrapper = mount(TitleBar)
    await wrapper.find(selector).trigger('mousedown', { button })
    expect(fake.names()).toEqual(drags ? ['window.start_dragging'] : [])
  })

  it('opens settings and hides to the tray', async () => {
    fake.reset({ 'window.hide': () => null })
    const wrapper = mount(TitleBar)
    const settings = wrapper.find('button[aria-label="Settings"]')
    const hide = wrapper.find('button[aria-label="Hide to tray"]')
    expect([settings.attributes('title'), hide.attributes('title')]).toEqual(['Settings', 'Hide to tray'])
    await settings.trigger('click')
    expect(wrapper.emitted('open-settings')).toHaveLength(1)
    await hide.trigger('click')
    expect(fake.names()).toEqual(['window.hide'])
    expect(wrapper.find('svg.logo').attributes('aria-hidden')).toBe('true')
    expect(wrapper.find('.brand-name').text()).toBe('Hushlet')
  })
})
