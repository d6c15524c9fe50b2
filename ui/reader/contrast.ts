// Measures, inside the page, the contrast of every visible text and field against the colours
// behind it (WCAG 2 relative luminance). A gradient counts by each of its stops, so the worst spot
// decides. Self-contained: browsers run it from its source text.
export interface Measured {
  text: string
  fg: string
  bg: string
  ratio: number
}

export function measureContrast(): Measured[] {
  type Rgba = [number, number, number, number]
  const parse = (css: string): Rgba[] => {
    const out: Rgba[] = []
    for (const m of css.matchAll(/rgba?\(([^)]*)\)/g)) {
      const [r, g, b, a] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
      out.push([r, g, b, a ?? 1])
    }
    if (out.length === 0 && /color\(|oklch|lab\(/.test(css)) throw new Error(`unparsed colour ${css}`)
    return out
  }
  const over = (top: Rgba, under: Rgba): Rgba => {
    const a = top[3]
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as Rgba
  }
  const channel = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
  const luminance = (c: Rgba) => 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2])
  const ratio = (a: Rgba, b: Rgba) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  const show = (c: Rgba) => `rgb(${c.slice(0, 3).map(Math.round).join(', ')})`

  // What lies behind an element: the ancestors' backgrounds painted from the root down.
  const backdrops = (el: Element): Rgba[] => {
    const chain: Element[] = []
    for (let e: Element | null = el; e; e = e.parentElement) chain.unshift(e)
    let painted: Rgba[] = [[255, 255, 255, 1]]
    for (const e of chain) {
      const style = getComputedStyle(e)
      const colour = parse(style.backgroundColor)[0]
      if (colour && colour[3] > 0) painted = painted.map((p) => over(colour, p))
      if (style.backgroundImage.includes('gradient')) {
        const stops = parse(style.backgroundImage)
        painted = painted.flatMap((p) => stops.map((s) => over(s, p)))
      }
    }
    return painted
  }

  const visible = (el: Element) => {
    const rect = el.getBoundingClientRect()
    return rect.width > 1 && rect.height > 1 && el.checkVisibility({ checkVisibilityCSS: true, checkOpacity: true })
  }
  const hasText = (el: Element) =>
    [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '')

  const measured: Measured[] = []
  for (const el of document.body.querySelectorAll('*')) {
    if (!(hasText(el) || el instanceof HTMLInputElement) || !visible(el)) continue
    const fg = parse(getComputedStyle(el).color)[0]
    let worst = { ratio: Infinity, fg, bg: fg }
    for (const bg of backdrops(el)) {
      const text = over(fg, bg)
      const r = ratio(text, bg)
      if (r < worst.ratio) worst = { ratio: r, fg: text, bg }
    }
    const text = (el.textContent || (el as HTMLInputElement).labels?.[0]?.textContent || el.tagName).trim()
    measured.push({ text: text.slice(0, 40), fg: show(worst.fg), bg: show(worst.bg), ratio: worst.ratio })
  }
  return measured
}
