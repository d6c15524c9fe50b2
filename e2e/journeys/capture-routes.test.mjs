// The two routes of a capture on X11: the fresh primary selection, read at the key-down with
// nothing typed (here from a real terminal, selected with the pointer), and the keystroke for a
// selection gone stale. And `--capture` starting the app for a selection made before it ran.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  appBinary, freshProfile, hushletOpen, onTeardown, readClipboard, sleep, startNoteServer, startProcess, waitFor, xdotool,
} from './support.mjs';
import { clipboardWatch, selectionInFront, skipWithout } from './selection.mjs';
import { byText, launchApp } from './window.mjs';

const exec = promisify(execFile);
const linkField = "//input[@aria-labelledby='result-title']";
const previousClipboard = 'what the user had copied before';
const xterm = '/usr/bin/xterm';

async function openApp(t) {
  const profile = await freshProfile(t);
  await profile.writeSettings({ enabled: true, hotkey: 'Control+Alt+K' });
  const server = await startNoteServer(t);
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: server.base } });
  await app.waitFor(byText('Create secure link', 'button'));
  return { app, server };
}

/** An xterm showing `text` on its first line, then logging every byte its keyboard sends (raw, no
 * echo) to a file; the line is selected with a pointer drag across it. `selected`: what that selects. */
async function terminalSelection(t, text) {
  const dir = await mkdtemp(path.join(tmpdir(), 'hushlet-xterm-'));
  onTeardown(t, () => rm(dir, { recursive: true, force: true }));
  const typed = path.join(dir, 'typed');
  startProcess(t, xterm, ['-title', 'hushlet-xterm', '-geometry', '60x5+10+10', '-fa', 'Mono', '-fs', '11',
    '-e', 'sh', '-c', 'printf "%s\\n" "$0"; stty raw -echo; exec cat > "$1"', text, typed]);
  await waitFor(() => existsSync(typed), { what: 'the terminal ready for keys' });
  const id = (await xdotool('search', '--sync', '--onlyvisible', '--name', '^hushlet-xterm$')).split('\n')[0];
  const { stdout } = await exec('xwininfo', ['-id', id]);
  const at = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  const [x, y, width] = [at('Absolute upper-left X'), at('Absolute upper-left Y'), at('Width')];
  // Press at the first column of the first line, drag past its end, let go.
  await xdotool('mousemove', '--sync', String(x + 3), String(y + 8));
  await xdotool('mousedown', '1');
  for (const dx of [100, 200, width - 3]) await xdotool('mousemove', '--sync', String(x + dx), String(y + 8));
  await xdotool('mouseup', '1');
  // Dragged past its end, the line is selected with its line break, as xterm selects it.
  const selected = `${text}\n`;
  await waitFor(async () => (await exec('xclip', ['-o', '-selection', 'primary'])).stdout === selected,
    { what: 'the line selected in the terminal' });
  return { id, selected, typed: () => readFile(typed, 'utf8') };
}

test('text selected in a terminal is shared without a key reaching it or passing the clipboard', async (t) => {
  if (skipWithout(t, [xterm])) return;
  const secret = 's3cret in a terminal: tr0ub4dor&3';
  const { app, server } = await openApp(t);
  const clipboard = await clipboardWatch(t, previousClipboard);
  const terminal = await terminalSelection(t, secret);

  await xdotool('key', 'ctrl+alt+k');
  await app.waitFor(byText('Your secure link'), { timeout: 20000 });
  const link = await app.value(linkField);
  assert.equal(await waitFor(async () => (await readClipboard()) === link && link, { what: 'the link on the clipboard' }), link);
  assert.equal(await hushletOpen(link, { base: server.base }), terminal.selected);

  // A clipboard manager hears every owner change: the user's text, then the link, nothing between.
  assert.deepEqual(clipboard.history(), [previousClipboard, link]);
  assert.equal(await terminal.typed(), '', 'no key reached the terminal');
  // The terminal does log what reaches it.
  await xdotool('windowactivate', '--sync', terminal.id);
  await xdotool('key', 'c');
  assert.equal(await waitFor(async () => (await terminal.typed()) || false, { what: 'the key logged' }), 'c');
});

test('a selection older than 30 s is copied from a GTK field with the keystroke, and the clipboard put back', async (t) => {
  if (skipWithout(t)) return;
  const selection = 'selected a while ago';
  const { app, server } = await openApp(t);
  const front = await selectionInFront(t, selection, previousClipboard);
  // Aged for real: the selection's date is its owner's ownership time on the X server's clock.
  await sleep(31000);

  await xdotool('key', 'ctrl+alt+k');
  await app.waitFor(byText('Your secure link'), { timeout: 20000 });
  const link = await app.value(linkField);
  assert.equal(await hushletOpen(link, { base: server.base }), selection);
  // Copied by the keystroke, the user's text put back, then the link.
  const history = await waitFor(() => front.history().at(-1) === link && front.history(), { what: 'the clipboard history' });
  assert.deepEqual(history, [previousClipboard, selection, previousClipboard, link]);
});

test('--capture with no instance running starts the app, which shares the selection made before it', async (t) => {
  if (skipWithout(t, [xterm])) return;
  const secret = 'selected before the app ran: hunter2';
  const profile = await freshProfile(t);
  const server = await startNoteServer(t);
  const clipboard = await clipboardWatch(t, previousClipboard);
  const terminal = await terminalSelection(t, secret);

  // As the desktop's own shortcut would run it.
  const app = startProcess(t, appBinary, ['--capture'], {
    env: { ...process.env, ...profile.env, HUSHLET_API_BASE: server.base },
  });
  const link = await waitFor(async () => (await readClipboard())?.match(/^https?:\/\/\S+\/n\/\S+$/)?.[0],
    { timeout: 30000, what: 'the link on the clipboard' });
  assert.equal(await hushletOpen(link, { base: server.base }), terminal.selected);
  assert.deepEqual(clipboard.history(), [previousClipboard, link]);
  assert.equal(await terminal.typed(), '', 'no key reached the terminal');
  // Ended within seconds of its start, with the leak check of the sanitizer build on: a clean exit.
  app.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null }, app.output);
});
