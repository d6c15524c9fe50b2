// A capture on a wlroots desktop, whose portal offers applications no global shortcut: the
// user's own desktop shortcut runs `hushlet-desktop --capture` right after text was selected in
// a native Wayland client. The app's window stays on XWayland; the capture reads the primary
// selection through data-control, types nothing and leaves only the link on the clipboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { appBinary, freshProfile, hushletOpen, startNoteServer, startProcess, waitFor } from '../journeys/support.mjs';
import { byText, launchApp } from '../journeys/window.mjs';

const exec = promisify(execFile);
const linkField = "//input[@aria-labelledby='result-title']";
const selection = '  wayland secret — ✓ ';
const previousClipboard = 'what the user had copied before';

async function wlPaste(type, primary = false) {
  try {
    const args = ['--no-newline', ...(primary ? ['--primary'] : []), ...(type ? ['--type', type] : [])];
    const { stdout } = await exec('wl-paste', args, { timeout: 5000 });
    return stdout;
  } catch {
    return null;
  }
}

test('the desktop shortcut captures a native Wayland selection, shares it and leaves our link on the clipboard', async (t) => {
  const profile = await freshProfile(t);
  await profile.writeSettings({ enabled: true, hotkey: 'Control+Alt+K' });
  const server = await startNoteServer(t);
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: server.base } });
  await app.waitFor(byText('Create secure link', 'button'));
  // No portal offers global shortcuts here: the combination is kept but not active.
  assert.deepEqual(await app.command('get_hotkey_status'), {
    enabled: true, accelerator: 'Control+Alt+K', registered: false,
    reason: 'this desktop offers applications no global shortcuts',
  });
  // The settings view says why, and what to do instead.
  await app.click("//button[@aria-label='Settings']");
  await app.waitFor(byText("This desktop offers no global shortcuts to apps: add a keyboard shortcut in your desktop's " +
    'settings that runs hushlet-desktop --capture.', 'p'));
  await app.click("//button[@aria-label='Back']");
  await app.waitFor(byText('Create secure link', 'button'));

  startProcess(t, 'wl-copy', ['--foreground', previousClipboard]);
  await waitFor(async () => (await wlPaste()) === previousClipboard, { what: 'the previous clipboard text' });
  const clipboards = startProcess(t, 'wl-paste', ['--no-newline', '--watch', 'sh', '-c', 'cat; echo']);
  // The text the user selected last, owned by a native Wayland client. (A GTK 3 entry there
  // claims the primary selection with the serial of a pointer press, and headless sway has no
  // pointer: it refuses the claim. So the selection comes from wl-copy, through data-control.)
  startProcess(t, 'wl-copy', ['--primary', '--foreground', selection]);
  await waitFor(async () => (await wlPaste('', true)) === selection, { what: 'the selection' });

  const second = await exec(appBinary, ['--capture'], { env: { ...process.env, ...profile.env }, timeout: 20000 });
  assert.equal(second.stderr, '', 'the running instance takes the capture');
  await app.waitFor(byText('Your secure link'), { timeout: 20000 });
  const link = await app.value(linkField);
  assert.equal(await hushletOpen(link, { base: server.base }), selection);
  await waitFor(async () => (await wlPaste()) === link, { what: 'the link on the clipboard' });
  assert.equal(await wlPaste('x-kde-passwordManagerHint'), 'secret');
  // The selection was read, not copied: the user's clipboard went from their text to the link.
  assert.equal(clipboards.output.includes(selection), false, clipboards.output);
});
