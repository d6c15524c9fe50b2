// The global hotkey: recorded with real key presses in the settings view, then pressed in another
// application holding a selection, in the normal and in the quiet mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import {
  focusWindow, freshProfile, hushletOpen, readClipboard, sleep, startNoteServer, tray,
  waitFor, watchNotifications, webProcesses, windowShown, xdotool,
} from './support.mjs';
import { selectionInFront as inFront, skipWithout } from './selection.mjs';
import { byText, launchApp } from './window.mjs';

const linkField = "//input[@aria-labelledby='result-title']";
const quietToggle = "//label[contains(normalize-space(), 'Skip the link dialog on capture')]";
const hotkeyToggle = "//label[contains(normalize-space(), 'Enable global hotkey')]";

// Text a user would select: spaces at the ends and non-ASCII, as GtkEntry holds it (one line).
const selection = '  db password: tr0ub4dor&3 — ✓ ';
const previousClipboard = 'what the user had copied before';
const selectionInFront = (t, text) => inFront(t, text, previousClipboard);

async function openApp(t, { settings, args, env } = {}) {
  const profile = await freshProfile(t);
  if (settings) await profile.writeSettings(settings);
  const server = await startNoteServer(t);
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: server.base, ...env }, args });
  await app.waitFor(byText('Create secure link', 'button'));
  return { app, server, profile };
}

test('a hotkey recorded with real key presses is registered, and pressing it elsewhere shares the selection', async (t) => {
  if (skipWithout(t)) return;
  const { app, server, profile } = await openApp(t);

  await app.click("//button[@aria-label='Settings']");
  await app.click(hotkeyToggle);
  await app.click(byText('Record', 'button'));
  await app.waitFor("//*[contains(normalize-space(), 'Press a combo…')]");
  await focusWindow();
  await xdotool('key', '--clearmodifiers', 'k'); // no modifier: swallowed, still recording
  await xdotool('key', 'ctrl+alt+k');
  await app.waitFor("//*[contains(normalize-space(), '— not saved')]");
  assert.equal(await app.text("//kbd"), 'Ctrl + Alt + K');
  await app.screenshot('settings');
  await app.click(byText('Save', 'button'));
  await app.waitFor(byText('Hotkey set.'));
  assert.deepEqual(await app.command('get_hotkey_status'), { enabled: true, accelerator: 'Control+Alt+K', registered: true, reason: null });
  assert.deepEqual(JSON.parse(await readFile(path.join(profile.configDir, 'settings.json'), 'utf8')),
    { enabled: true, hotkey: 'Control+Alt+K' });
  await app.click("//button[@aria-label='Back']");

  const front = await selectionInFront(t, selection);
  await xdotool('key', 'ctrl+alt+k');
  await app.waitFor(byText('Your secure link'), { timeout: 20000 });
  assert.ok(await windowShown(), 'the window is shown for the link');
  const link = await app.value(linkField);
  assert.equal(await waitFor(async () => (await readClipboard()) === link && link, { what: 'the link on the clipboard' }), link);
  assert.equal(await hushletOpen(link, { base: server.base }), selection);

  // The fresh primary selection was read as it is: the clipboard held only the user's text, then the link.
  const history = await waitFor(() => front.history().at(-1) === link && front.history(), { what: 'the clipboard history' });
  assert.deepEqual(history, [previousClipboard, link]);
});

test('in quiet mode a capture only copies and notifies, and a tray click shows the link', async (t) => {
  if (skipWithout(t)) return;
  const { app, server } = await openApp(t, { settings: { enabled: true, hotkey: 'Control+Alt+K' } });
  assert.equal((await app.command('get_hotkey_status')).registered, true);
  await app.click("//button[@aria-label='Settings']");
  await app.click(quietToggle);
  await app.click("//button[@aria-label='Back']");
  await app.clickOnScreen("//button[@aria-label='Hide to tray']");
  await waitFor(async () => !(await windowShown()), { what: 'the window hidden' });
  const notifications = await watchNotifications(t);

  await selectionInFront(t, selection);
  await xdotool('key', 'ctrl+alt+k');
  const call = await waitFor(() => notifications.calls().find((c) => c.includes('Encrypted link copied to clipboard')),
    { timeout: 20000, what: 'the notification' });
  assert.ok(call.includes('Hushlet'), JSON.stringify(call));
  const link = await waitFor(async () => (await readClipboard())?.match(/^https?:\/\/\S+\/n\/\S+$/)?.[0],
    { what: 'the link on the clipboard' });
  await sleep(500);
  assert.equal(await windowShown(), false, 'the window stays hidden');

  await (await tray()).activate();
  await waitFor(windowShown, { what: 'the window shown by the tray' });
  await app.waitFor(byText('Your secure link'));
  assert.equal(await app.value(linkField), link);
  assert.equal(await hushletOpen(link, { base: server.base }), selection);
});

// WebKit ends the driver's session when the driven page's web process goes, so the capture after
// the release is checked from outside the page: the window, the clipboard, the note.
test('a capture after the hidden page was let go loads it again and still gives its link', async (t) => {
  if (skipWithout(t)) return;
  const { app, server } = await openApp(t, {
    settings: { enabled: true, hotkey: 'Control+Alt+K' },
    env: { HUSHLET_PAGE_RELEASE_SECONDS: '1' },
  });
  const item = await tray();
  await app.command('window.hide');
  await waitFor(async () => !(await windowShown()), { what: 'the window hidden' });
  await waitFor(async () => (await webProcesses(item.pid)).length === 0, { what: 'the idle page let go' });

  const front = await selectionInFront(t, selection);
  await xdotool('key', 'ctrl+alt+k');
  const link = await waitFor(async () => (await readClipboard())?.match(/^https?:\/\/\S+\/n\/\S+$/)?.[0],
    { timeout: 20000, what: 'the link on the clipboard' }).catch(async (e) => {
    // Say how far the capture got: the clipboard's history, whether the page came back.
    throw new Error(`${e.message}; clipboard history ${JSON.stringify(front.history())}, ` +
      `${(await webProcesses(item.pid)).length} web process(es), window shown: ${Boolean(await windowShown())}`);
  });
  await waitFor(windowShown, { what: 'the window shown for the link' });
  assert.equal(await hushletOpen(link, { base: server.base }), selection);
  // The driver's session is gone with the first page; the app leaves through its tray.
  await item.choose('Quit Hushlet');
});
