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

/** The user's `previous` text on the clipboard (owned by xclip), then `text` selected in front. */
export async function selectionInFront(t, text, previous) {
  const log = startProcess(t, clipboardLog);
  await waitFor(() => log.stdoutText.startsWith('ready'), { what: 'the clipboard log' });
  // -quiet keeps xclip in the foreground, so the test owns it.
  const xclip = startProcess(t, 'xclip', ['-i', '-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'pipe', 'pipe'] });
  xclip.stdin.end(previous);
  const app = startProcess(t, selectionApp, [text]);
  await waitFor(() => app.output.includes('ready'), { what: 'the selection app focused' });
  await waitFor(async () => (await readClipboard()) === previous, { what: 'the previous clipboard text' });
  return {
    /** Every text the clipboard held since, in order. */
    history: () => log.stdoutText.split('\n').slice(1).filter(Boolean).map((l) => JSON.parse(l)),
  };
}
