import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('./shell', () => ({ setWindowSize: vi.fn() }))

import { createSizer } from './sizing'

// A fake size observer the test fires by hand, and a fake screen.
function setup({ availHeight = 1000, bar = 38 as number | null, body = 400 as number | null } = {}) {
  document.body.innerHTML = ''
  const height = (el: HTMLElement, h: number) => {
    el.getBoundingClientRect = () => ({ height: h, width: 0 }) as DOMRect
    return el
  }
  const barEl = bar === null ? null : height(document.createElement('header'), bar)
  barEl?.classList.add('titlebar')
  const bodyEl = body === null ? null : height(document.createElement('main'), body)
  if (bodyEl) bodyEl.id = 'app-body'
  document.body.append(...[barEl, bodyEl].filter((e): e is HTMLElement => !!e))

  const observer = { callback: () => {}, targets: [] as Element[], disconnected: false }
  const screen = { availHeight }
  const setSize = vi.fn()
  const sizer = createSizer({
    document,
    screen: () => screen,
    observe: (callback) => {
      observer.callback = callback
      return { observe: (t) => observer.targets.push(t), disconnect: () => (observer.disconnected = true) }
    },
    setSize,
  })
  const resizeBody = (h: number) => bodyEl && height(bodyEl, h)
  return { sizer, setSize, observer, screen, resizeBody }
}

beforeEach(() => {
  document.body.innerHTML = ''
})

describe('fitWindow', () => {
  it.each([
    ['fits the content', { bar: 38, body: 400, availHeight: 1000 }, [440, 438]],
    ['rounds a fractional height up', { bar: 38, body: 400.2, availHeight: 1000 }, [440, 439]],
    ['stops at the screen cap', { bar: 38, body: 2000, availHeight: 900 }, [440, 852]],
    ['floors a fractional cap', { bar: 38, body: 2000, availHeight: 900.9 }, [440, 852]],
    ['never caps below 360', { bar: 38, body: 2000, availHeight: 400 }, [440, 360]],
    ['counts a missing title bar as 0', { bar: null, body: 300, availHeight: 1000 }, [440, 300]],
  ])('%s', (_, env, size) => {
    const { sizer, setSize } = setup(env)
    sizer.fitWindow()
    expect(setSize).toHaveBeenCalledExactlyOnceWith(...size)
  })

  it.each([
    ['before layout (height 0)', { bar: 0, body: 0 }],
    ['without app-body', { body: null }],
  ])('leaves the window alone %s', (_, env) => {
    const { sizer, setSize } = setup(env)
    sizer.fitWindow()
    expect(setSize).not.toHaveBeenCalled()
  })

  it('applies each size once', () => {
    const { sizer, setSize, resizeBody } = setup({ body: 400 })
    sizer.fitWindow()
    sizer.fitWindow()
    resizeBody(500)
    sizer.fitWindow()
    sizer.fitWindow()
    expect(setSize.mock.calls).toEqual([
      [440, 438],
      [440, 538],
    ])
  })
})

describe('window width', () => {
  it.each([
    ['narrower than the base', 300, null],
    ['wider than the maximum', 1200, 860],
    ['rounded down', 600.4, 600],
    ['rounded up', 600.5, 601],
  ])('%s', (_, width, applied) => {
    const { sizer, setSize } = setup()
    sizer.fitWindow()
    setSize.mockClear()
    sizer.setWindowWidth(width)
    if (applied === null) expect(setSize).not.toHaveBeenCalled()
    else expect(setSize).toHaveBeenCalledExactlyOnceWith(applied, 438)
  })

  it('returns to 440 on reset', () => {
    const { sizer, setSize } = setup()
    sizer.setWindowWidth(700)
    sizer.resetWindowWidth()
    expect(setSize.mock.calls).toEqual([
      [700, 438],
      [440, 438],
    ])
  })

  it.each([
    ['link plus copy button and margins', { scroll: 600, copy: 100 }, 759],
    ['110 for a missing copy button', { scroll: 600, copy: null }, 769],
    ['a long link stops at 860', { scroll: 5000, copy: 100 }, 860],
    ['a short link stays at 440', { scroll: 200, copy: 100 }, null],
  ])('fitWidthToLink: %s', async (_, { scroll, copy }, applied) => {
    const { sizer, setSize } = setup()
    const linkInput = Object.defineProperty(document.createElement('input'), 'scrollWidth', { value: scroll })
    const copyBtn = copy === null ? null : document.createElement('button')
    if (copyBtn) copyBtn.getBoundingClientRect = () => ({ width: copy, height: 40 }) as DOMRect
    await sizer.fitWidthToLink(() => ({ linkInput, copyBtn }))
    if (applied === null) expect(setSize).not.toHaveBeenCalled()
    else expect(setSize).toHaveBeenCalledExactlyOnceWith(applied, 438)
  })

  it('fitWidthToLink does nothing without the link field', async () => {
    const { sizer, setSize } = setup()
    await sizer.fitWidthToLink(() => ({ linkInput: null, copyBtn: null }))
    expect(setSize).not.toHaveBeenCalled()
  })
})

describe('startAutoSize', () => {
  it('observes app-body, fits at once and on every size notice, and stops', () => {
    const { sizer, setSize, observer, resizeBody } = setup({ body: 400 })
    const stop = sizer.startAutoSize()
    expect(observer.targets).toEqual([document.getElementById('app-body')])
    expect(setSize).toHaveBeenCalledExactlyOnceWith(440, 438)
    resizeBody(450)
    observer.callback()
    observer.callback()
    expect(setSize.mock.calls.at(-1)).toEqual([440, 488])
    expect(setSize).toHaveBeenCalledTimes(2)
    stop()
    expect(observer.disconnected).toBe(true)
  })

  it('falls back to observing the document body', () => {
    const { sizer, observer } = setup({ body: null })
    sizer.startAutoSize()
    expect(observer.targets).toEqual([document.body])
  })
})
