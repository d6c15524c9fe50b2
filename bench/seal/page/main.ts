// Exposes one timed sealing with the page's own sealNote, for the host program to call run by run,
// alternating with its native baseline so both see the same machine load.
import { sealNote } from '../../../ui/shared/envelope'

declare global {
  interface Window {
    benchSeal(kind: 'password' | 'plain'): Promise<number>
  }
}

// 100000 UTF-16 code units, the longest note the page accepts, with multi-byte characters in it.
function longNote(): string {
  const piece = 'Grüße, 世界 🔐 the launch code is 0451. '
  let text = ''
  while (text.length + piece.length <= 100000) text += piece
  return text + 'x'.repeat(100000 - text.length)
}

const note = longNote()

window.benchSeal = async (kind) => {
  const start = performance.now()
  if (kind === 'password') await sealNote('the launch code is 0451', 'correct horse')
  else await sealNote(note, null)
  return performance.now() - start
}
