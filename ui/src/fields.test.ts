import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import PasswordField from '../shared/PasswordField.vue'
import TtlSelect from '../shared/TtlSelect.vue'

describe('TtlSelect', () => {
  it('offers the lifetimes in order and emits seconds as a number', async () => {
    const wrapper = mount(TtlSelect, { props: { modelValue: 86400 } })
    const select = wrapper.find('select')
    expect(wrapper.find(`label[for="${select.attributes('id')}"]`).text()).toBe('Self-destruct after')
    expect(wrapper.findAll('option').map((o) => [o.text(), Number(o.element.value)])).toEqual([
      ['5 minutes', 300],
      ['15 minutes', 900],
      ['1 hour', 3600],
      ['4 hours', 14400],
      ['12 hours', 43200],
      ['24 hours', 86400],
    ])
    expect((select.element as HTMLSelectElement).value).toBe('86400')
    await select.setValue('900')
    expect(wrapper.emitted('update:modelValue')).toEqual([[900]])
  })
})

describe('PasswordField', () => {
  it('emits every input and toggles visibility with a pressed eye button', async () => {
    const wrapper = mount(PasswordField, { props: { modelValue: '' } })
    const input = wrapper.find('input')
    expect(wrapper.find(`label[for="${input.attributes('id')}"]`).text()).toBe('Password (optional)')
    expect(input.attributes('placeholder')).toBe('Blank = link-only')
    await input.setValue('a b')
    expect(wrapper.emitted('update:modelValue')).toEqual([['a b']])

    const eye = wrapper.find('button')
    const state = () => [input.attributes('type'), eye.attributes('title'), eye.attributes('aria-label'), eye.attributes('aria-pressed')]
    expect(state()).toEqual(['password', 'Show password', 'Show password', 'false'])
    await eye.trigger('click')
    expect(state()).toEqual(['text', 'Hide password', 'Hide password', 'true'])
    await eye.trigger('click')
    expect(state()).toEqual(['password', 'Show password', 'Show password', 'false'])
  })

  it('takes a placeholder', () => {
    const wrapper = mount(PasswordField, { props: { modelValue: '', placeholder: 'Reader password' } })
    expect(wrapper.find('input').attributes('placeholder')).toBe('Reader password')
  })
})
