// The window's life: hiding keeps the page, the tray brings it back, Quit ends the process with
// 0, and a restart starts the program again with the same arguments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, realpath } from 'node:fs/promises';
import {
  appBinary, focusWindow, freshProfile, onTeardown, sleep, startNoteServer, startProcess, tray, waitFor, webProcesses,
  windowShown, xdotool,
} from './support.mjs';
import { appEnv } from '../lib/app.mjs';
import { byText, launchApp } from './window.mjs';

const contentField = "//textarea[@id='content']";

async function openApp(t, args = [], env = {}) {
  const profile = await freshProfile(t);
  const server = await startNoteServer(t);
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: server.base, ...env }, args });
  await app.waitFor(byText('Create secure link', 'button'));
  return app;
}

// A zombie is gone as far as the user is concerned.
const threadNames = async (pid) =>
  Promise.all((await readdir(`/proc/${pid}/task`)).map((t) => readFile(`/proc/${pid}/task/${t}/comm`, 'utf8').then((n) => n.trim(), () => '')));
const alive = (pid) => readFile(`/proc/${pid}/stat`, 'utf8').then((s) => !/^\d+ \(.*\) Z/.test(s), () => false);
const shown = windowShown;

test('hiding the window by its button or a close request keeps the page, and the tray brings it back', async (t) => {
  const app = await openApp(t);
  const item = await tray();
  await waitFor(shown, { what: 'the window on screen' });
  await app.type(contentField, 'half-written secret');

  for (const [how, hide] of [
    ['the hide button', () => app.clickOnScreen("//button[@aria-label='Hide to tray']")],
    // Alt+F4 makes the window manager send the close request (WM_DELETE_WINDOW).
    ['a close request', async () => {
      await focusWindow();
      await xdotool('key', 'alt+F4');
    }],
  ]) {
    await hide();
    await waitFor(async () => !(await shown()), { what: `the window hidden by ${how}` });
    await sleep(300);
    assert.ok(await alive(item.pid), `still running after ${how}`);

    await item.activate();
    await waitFor(shown, { what: `the tray to show the window after ${how}` });
    assert.equal(await app.value(contentField), 'half-written secret', `page state kept after ${how}`);
  }
});

// WebKit ends a driver's session when the driven page's web process goes, so what follows a
// release is checked from outside the page: the processes, the window, the tray.
test('a hidden page is let go only while it holds nothing, and a show brings it back', async (t) => {
  const app = await openApp(t, [], { HUSHLET_PAGE_RELEASE_SECONDS: '1' });
  const item = await tray();
  // The page's own hide, as its button sends it.
  const hide = async () => {
    await app.command('window.hide');
    await waitFor(async () => !(await shown()), { what: 'the window hidden' });
  };
  const show = async () => {
    await item.activate();
    await waitFor(shown, { what: 'the tray to show the window' });
  };

  await app.type(contentField, 'half-written secret');
  await hide();
  await sleep(3000); // well past the release time
  assert.ok((await webProcesses(item.pid)).length > 0, 'a page holding a draft is kept');
  // WebKit's watch on the system's memory would wake the hidden app every few seconds.
  assert.ok(!(await threadNames(item.pid)).includes('PressureMonitor'), 'no thread polls the memory while idle');
  await show();
  assert.equal(await app.value(contentField), 'half-written secret');

  // Emptied, the page holds nothing: it goes, and the next show loads it again.
  await app.execute(`const field = document.querySelector('#content');
    field.value = '';
    field.dispatchEvent(new Event('input'));`);
  await hide();
  await waitFor(async () => (await webProcesses(item.pid)).length === 0, { what: 'the idle page let go' });
  await show();
  assert.ok((await webProcesses(item.pid)).length > 0, 'the page is loaded again for the show');
  await item.choose('Quit Hushlet');
  await waitFor(async () => !(await alive(item.pid)), { what: 'the app to quit' });
});

test('"Quit Hushlet" in the tray menu ends the app with exit code 0, also while the window is hidden', async (t) => {
  const profile = await freshProfile(t);
  const child = startProcess(t, appBinary, ['--minimized'], { env: appEnv(profile.home) });
  const item = await tray();
  assert.equal(item.pid, child.pid);
  assert.deepEqual((await item.menuLabels()).filter((i) => i.id !== 0).map((i) => i.label).filter(Boolean),
    ['Request a secret…', 'Settings…', 'Account (coming soon)', 'Quit Hushlet']);
  assert.equal(await shown(), false, 'started hidden with --minimized');

  await item.choose('Quit Hushlet');
  const result = await Promise.race([child.exited, sleep(15000).then(() => 'still running')]);
  assert.deepEqual(result, { code: 0, signal: null }, child.output);
});

test('a restart starts the program again with the same arguments', async (t) => {
  // Arguments the program ignores, so they only show up again if the restart passes them on.
  const args = ['--journey=restart', '--minimized=no'];
  const app = await openApp(t, args);
  const before = await tray();
  const cmdline = async (pid) => (await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').slice(0, -1);
  assert.deepEqual((await cmdline(before.pid)).slice(1), args);

  await app.command('restart_app').catch(() => {}); // the page may be gone before it answers
  const after = await tray({ exclude: [before.name] });
  // Started in a session of its own, so nothing else stops it.
  onTeardown(t, async () => {
    try {
      process.kill(after.pid, 'SIGTERM');
    } catch {}
    await waitFor(async () => !(await alive(after.pid)), { what: 'the restarted app to stop' }).catch(() => {});
  });
  const [program, ...rest] = await cmdline(after.pid);
  assert.deepEqual(rest, args);
  assert.equal(await realpath(program), await realpath(appBinary));
  await waitFor(async () => !(await alive(before.pid)), { what: 'the old process to end' });
});
