// Another application in front with a selection, for the hotkey to capture: the test's own GTK
// app holding the text selected, and a log of every text the clipboard holds meanwhile.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, readClipboard, startProcess, waitFor } from './support.mjs';

export const selectionApp = process.env.HUSHLET_SELECTION_APP ?? path.join(buildDir, 'tests/integration/x11/capture_selection_app');
export const clipboardLog = process.env.HUSHLET_CLIPBOARD_LOG ?? path.join(buildDir, 'e2e/journeys/clipboard_log');

/** Skips `t` (and says so) unless every helper program is built. */
export function skipWithout(t, programs = []) {
  for (const program of [selectionApp, clipboardLog, ...programs]) {
    if (!existsSync(program)) return t.skip(`${program} is not built`), true;
  }
  return false;
}

/** The user's `previous` text on the clipboard (owned by xclip), then `text` selected in front;
 * with `primary: false` the selection is not the primary selection, so a capture copies it. */
export async function selectionInFront(t, text, previous, { primary = true } = {}) {
  const watch = await clipboardWatch(t, previous);
  const app = startProcess(t, selectionApp, primary ? [text] : [text, '--not-primary']);
  await waitFor(() => app.output.includes('ready'), { what: 'the selection app focused' });
  return watch;
}

/** The user's `previous` text on the clipboard (owned by xclip), and every change of the
 * clipboard's owner from then on, heard from the X server. */
export async function clipboardWatch(t, previous) {
  const log = startProcess(t, clipboardLog);
  await waitFor(() => log.stdoutText.startsWith('ready'), { what: 'the clipboard log' });
  // -quiet keeps xclip in the foreground, so the test owns it.
  const xclip = startProcess(t, 'xclip', ['-i', '-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'pipe', 'pipe'] });
  xclip.stdin.end(previous);
  await waitFor(async () => (await readClipboard()) === previous, { what: 'the previous clipboard text' });
  return {
    /** Every text the clipboard held since, in order. */
    history: () => log.stdoutText.split('\n').slice(1).filter(Boolean).map((l) => JSON.parse(l)),
  };
}
