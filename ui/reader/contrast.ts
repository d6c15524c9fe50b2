// Measures, inside the page, the contrast of every visible text and field against the colours
// behind it (WCAG 2 relative luminance). A gradient counts by each of its stops, so the worst spot
// decides. Self-contained: browsers run it from its source text.
import { writeFileSync } from 'node:fs'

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

// The colour pairs measured per state and theme, kept worst first and written beside the
// screenshots as the record of what was checked.
export class ContrastRecord {
  private readonly pairs: Record<string, Record<string, Map<string, Measured>>> = {}

  add(state: string, scheme: string, measured: Measured[]) {
    const pairs = ((this.pairs[state] ??= {})[scheme] ??= new Map())
    for (const m of measured) {
      const key = `${m.fg} on ${m.bg}`
      const seen = pairs.get(key)
      if (!seen || m.ratio < seen.ratio) pairs.set(key, { ...m, ratio: Math.round(m.ratio * 100) / 100 })
    }
  }

  // Writes the JSON file and returns one line per state: its lowest ratio in each theme.
  write(path: string): string[] {
    const out: Record<string, Record<string, Measured[]>> = {}
    const lines: string[] = []
    for (const [state, schemes] of Object.entries(this.pairs)) {
      out[state] = {}
      const lows: string[] = []
      for (const [scheme, pairs] of Object.entries(schemes)) {
        out[state][scheme] = [...pairs.values()].sort((a, b) => a.ratio - b.ratio)
        lows.push(`${scheme} ${out[state][scheme][0]?.ratio.toFixed(2)}`)
      }
      lines.push(`${state.padEnd(16)} lowest: ${lows.join(', ')}`)
    }
    writeFileSync(path, JSON.stringify(out, null, 2) + '\n')
    return lines
  }
}
