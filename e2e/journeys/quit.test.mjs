// Quitting keeps the user's clipboard: after a capture the app holds the user's own text (it put
// it back), and at quit it hands that to the session's clipboard manager. A quit request from
// outside (SIGTERM) during a capture lets the capture put the user's text back first. The selection
// is not a fresh primary selection, so these captures copy it with the keystroke.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  appBinary, buildDir, freshProfile, readClipboard, sleep, startProcess, waitFor, xdotool,
} from './support.mjs';
import { selectionInFront, skipWithout } from './selection.mjs';

const clipboardManager = process.env.HUSHLET_CLIPBOARD_MANAGER ?? path.join(buildDir, 'e2e/journeys/clipboard_manager');

const selection = 'db password: tr0ub4dor&3';
const previousClipboard = 'what the user had copied before';

/** The app started hidden, as at login, its hotkey set, with uploads going nowhere (they fail).
 * Hidden, so its window cannot take the focus from the application whose selection is copied. */
async function startApp(t) {
  const profile = await freshProfile(t);
  await profile.writeSettings({ enabled: true, hotkey: 'Control+Alt+K' });
  const app = startProcess(t, appBinary, ['--minimized'], {
    env: { ...process.env, ...profile.env, HUSHLET_API_BASE: 'http://127.0.0.1:9' },
  });
  await waitFor(() => app.output.includes('[hushlet] '), { what: 'the start-up line' });
  return app;
}

async function clipboardManagerRunning(t) {
  const manager = startProcess(t, clipboardManager);
  await waitFor(() => manager.stdoutText.startsWith('ready'), { what: 'the clipboard manager' });
  return manager;
}

const skipUnlessBuilt = (t) => skipWithout(t, [clipboardManager]);

test('after a capture, quitting hands the restored clipboard to the clipboard manager', async (t) => {
  if (skipUnlessBuilt(t)) return;
  const manager = await clipboardManagerRunning(t);
  const app = await startApp(t);
  const { history } = await selectionInFront(t, selection, previousClipboard, { primary: false });
  await xdotool('key', 'ctrl+alt+k');
  // The selection was copied, then the user's text put back: the app owns it now.
  await waitFor(() => {
    const h = history();
    return h.includes(selection) && h.at(-1) === previousClipboard;
  }, { what: `the capture to put the clipboard back (clipboard history ${JSON.stringify(history())})` });

  app.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.match(manager.stdoutText, /saved [1-9]/);
  assert.equal(await readClipboard(), previousClipboard);
});

test('SIGTERM right after the hotkey still puts the user\'s clipboard back before the app exits', async (t) => {
  if (skipUnlessBuilt(t)) return;
  await clipboardManagerRunning(t);
  const app = await startApp(t);
  const { history } = await selectionInFront(t, selection, previousClipboard, { primary: false });
  await xdotool('key', 'ctrl+alt+k');
  // The moment the selection reaches the clipboard, the capture is under way.
  await waitFor(() => history().includes(selection), { interval: 2, what: 'the capture to copy the selection' });
  app.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  await sleep(300);
  assert.equal(await readClipboard(), previousClipboard, JSON.stringify(history()));
  assert.notEqual(history().at(-1), selection, 'the captured text is not left on the clipboard');
});
