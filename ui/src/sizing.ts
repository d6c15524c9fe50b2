// Sizes the native window to the page: as tall as the content up to a cap, 440 wide except on
// the result view, which widens to fit the link. Driven by a size observer only, no timers.
import { nextTick } from 'vue'
import { setWindowSize } from './shell'

export const BASE_WIDTH = 440
export const MAX_WIDTH = 860
const MIN_CAP = 360
const SCREEN_MARGIN = 48
// Beside the link field and copy button: the row's gap, the body's side padding, and slack.
const LINK_ROW_EXTRA = 8 + 35 + 16
const COPY_BTN_FALLBACK = 110

export interface SizeObserver {
  observe(target: Element): void
  disconnect(): void
}

export interface SizingEnv {
  document: Document
  screen: () => { availHeight: number }
  observe: (callback: () => void) => SizeObserver
  setSize: (width: number, height: number) => unknown
}

export interface LinkElements {
  linkInput: HTMLElement | null | undefined
  copyBtn: HTMLElement | null | undefined
}

export function createSizer(env: SizingEnv) {
  let currentWidth = BASE_WIDTH
  let lastSize = ''

  function fitWindow(): void {
    const body = env.document.getElementById('app-body')
    if (!body) return
    const bar = env.document.querySelector('.titlebar')
    const barHeight = bar ? bar.getBoundingClientRect().height : 0
    const needed = Math.ceil(barHeight + body.getBoundingClientRect().height)
    if (needed <= 0) return
    const cap = Math.max(MIN_CAP, Math.floor(env.screen().availHeight - SCREEN_MARGIN))
    const height = Math.min(needed, cap)
    const size = `${currentWidth},${height}`
    if (size === lastSize) return
    lastSize = size
    // Resizing is fire-and-forget; a refused call changes nothing we could show.
    Promise.resolve(env.setSize(currentWidth, height)).catch(() => {})
  }

  function setWindowWidth(w: number): void {
    const width = Math.round(Math.min(Math.max(w, BASE_WIDTH), MAX_WIDTH))
    if (width === currentWidth) return
    currentWidth = width
    fitWindow()
  }

  function resetWindowWidth(): void {
    setWindowWidth(BASE_WIDTH)
  }

  async function fitWidthToLink(elements: () => LinkElements): Promise<void> {
    await nextTick()
    const { linkInput, copyBtn } = elements()
    if (!linkInput) return
    const copyWidth = copyBtn ? copyBtn.getBoundingClientRect().width : COPY_BTN_FALLBACK
    setWindowWidth(linkInput.scrollWidth + copyWidth + LINK_ROW_EXTRA)
  }

  function startAutoSize(): () => void {
    const target = env.document.getElementById('app-body') ?? env.document.body
    const observer = env.observe(fitWindow)
    observer.observe(target)
    fitWindow()
    return () => observer.disconnect()
  }

  return { fitWindow, setWindowWidth, resetWindowWidth, fitWidthToLink, startAutoSize }
}

const sizer = createSizer({
  document,
  screen: () => window.screen,
  observe: (callback) => new ResizeObserver(() => callback()),
  setSize: setWindowSize,
})

export const { fitWindow, setWindowWidth, resetWindowWidth, fitWidthToLink, startAutoSize } = sizer
