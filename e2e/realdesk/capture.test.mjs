// The hotkey capture on a real desktop (HUSHLET_DESKTOP: gnome or kde), started the way users
// start the app: plainly from a shell, and from its autostart entry. The hotkey is pressed with
// the desktop's own key injection in both release orders, the selection sits in a native Wayland
// GTK entry, and the link the app puts on the clipboard must open to exactly that text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, appBinary, hushletOpen, startNoteServer, sleep } from '../journeys/support.mjs';
import { KEY, clientsDir, selectionApp, startDesktop, waitFor } from './desk.mjs';

const desktopName = process.env.HUSHLET_DESKTOP ?? 'gnome';
const selectionBinary = process.env.HUSHLET_SELECTION_APP ?? path.join(buildDir, 'tests/integration/capture/capture_selection_app');
const probeBinary = process.env.HUSHLET_HOTKEY_PROBE ?? path.join(buildDir, 'tests/integration/portal/portal_hotkey_probe');
const appId = 'app.hushlet.Hushlet';
const settings = JSON.stringify({ enabled: true, hotkey: 'Control+Alt+K' });

// Release orders: the main key first (GNOME then sends Deactivated), or the modifiers first
// (GNOME sends no Deactivated at all; KDE sends it on the first release, a modifier's).
const presses = {
  'key first': [`+${KEY.Control}`, `+${KEY.Alt}`, `+${KEY.K}`, 's100', `-${KEY.K}`, `-${KEY.Alt}`, `-${KEY.Control}`],
  'modifiers first': [`+${KEY.Control}`, `+${KEY.Alt}`, `+${KEY.K}`, 's100', `-${KEY.Alt}`, `-${KEY.Control}`, `-${KEY.K}`],
};

// What installing a package puts in place: its menu entry under its application id (the portal
// accepts an id only with its desktop file).
function installEntry(desk, id, name, exec) {
  return desk.write(`.local/share/applications/${id}.desktop`,
    `[Desktop Entry]\nType=Application\nName=${name}\nExec=${exec}\nTerminal=false\n`);
}

if (process.getuid?.() !== 0) {
  test('real desktops', (t) => t.skip('needs root (chroot and mounts)'));
} else {
  /** Starts the app in the session as `args` say and waits for its start-up line. */
  async function startApp(desk, server, args) {
    const app = desk.spawn(appBinary, args, { env: { HUSHLET_API_BASE: server.base, NO_AT_BRIDGE: '1' } });
    await waitFor(() => app.output.includes('[hushlet] hotkey enabled') || app.exitCode !== null,
      { what: 'the start-up line', timeout: 60000 });
    if (app.exitCode !== null) throw new Error(`the app ended at start:\n${app.output}`);
    return app;
  }

  /** Whether the start-up line says the hotkey is registered. */
  const startLineRegistered = (app) => /\[hushlet\] hotkey enabled: true, combo: Some\("Control\+Alt\+K"\), registered: (true|false)/
    .exec(app.output)?.[1];

  /** For each release order: the user selects a text, presses the hotkey, and the link opens to it. */
  async function shareSelections(desk, app, server, label, orders) {
    let round = 0;
    for (const [order, steps] of Object.entries(orders)) {
      const text = `  ${desktopName} secret ${++round} via ${label} — ✓ `;
      const entry = await selectionApp(desk, selectionBinary, text);
      const before = await desk.clipboard();
      await desk.keys(...steps);
      const link = await waitFor(async () => {
        const now = await desk.clipboard();
        return now && now !== before && now.includes('/n/') && now;
      }, { what: `the link on the clipboard (${order})`, timeout: 20000 }).catch((e) => {
        throw new Error(`${e.message}\napp said:\n${app.output}`);
      });
      assert.equal(await hushletOpen(link.trim(), { base: server.base }), text, order);
      entry.kill();
      await entry.exited;
    }
  }

  for (const launch of ['shell', 'autostart']) {
    test(`${desktopName}: started from the ${launch}, the hotkey shares a native Wayland selection`, async (t) => {
      const desk = await startDesktop(t, desktopName);
      const server = await startNoteServer(t);
      await desk.write(`.config/${appId}/settings.json`, settings);
      await installEntry(desk, appId, 'Hushlet', appBinary);
      // From the autostart entry: the Exec line of the entry the app writes.
      const args = launch === 'autostart' ? ['--minimized'] : [];
      const gnome = desktopName === 'gnome';
      if (gnome && launch === 'shell') {
        // GNOME's dialog is clicked at its button's place, which the app's own window, mapped
        // after the dialog, may cover: the first bind comes from a hidden start, and this start
        // binds silently, as GNOME keeps the user's answer.
        const first = await startApp(desk, server, ['--minimized']);
        // The dialog is up: the line does not wait for the user.
        assert.equal(startLineRegistered(first), 'false', first.output);
        await desk.acceptShortcutDialog();
        first.kill('SIGTERM');
        await first.exited;
      }
      const app = await startApp(desk, server, args);
      // Plasma binds without asking, GNOME once the user has approved the app: the line says so.
      assert.equal(startLineRegistered(app), String(!(gnome && launch === 'autostart')), app.output);
      if (gnome && launch === 'autostart') await desk.acceptShortcutDialog();
      await sleep(gnome && launch === 'shell' ? 5000 : 2000);
      await shareSelections(desk, app, server, launch, presses);

      if (gnome && launch === 'autostart') {
        // A later start binds silently: no dialog is clicked now (one left open would hold the
        // bind, and the press would share nothing).
        app.kill('SIGTERM');
        await app.exited;
        const again = await startApp(desk, server, args);
        assert.equal(startLineRegistered(again), 'true', again.output);
        await sleep(3000);
        await shareSelections(desk, again, server, `a later ${launch} start`, { 'key first': presses['key first'] });
      }
    });
  }

  // GNOME asks the user at the first bind, and the app does not wait for the answer: the settings
  // view open meanwhile must follow it as it comes, without being reopened.
  if (desktopName === 'gnome') {
    test('gnome: the open settings view shows the shortcut registered once the user answers the dialog', async (t) => {
      const desk = await startDesktop(t, desktopName);
      await desk.write(`.config/${appId}/settings.json`, settings);
      await installEntry(desk, appId, 'Hushlet', appBinary);
      const page = await desk.drivePage(appBinary, [], { env: { NO_AT_BRIDGE: '1' } });
      await page.click(await page.find("button[aria-label='Settings']"));
      const view = () => page.execute(`const v = document.querySelector('section.settings');
        return v && { box: v.querySelector('.hotkey-box').innerText.replace(/\\s+/g, ' ').trim(),
                      text: v.textContent, same: v.dataset.seen === 'yes' };`);
      const before = await waitFor(async () => {
        const v = await view();
        return v?.box.includes('not active') && v;
      }, { what: 'the settings view waiting on the dialog', timeout: 30000 });
      assert.equal(before.box, 'Ctrl + Alt + K not active', JSON.stringify(before));
      assert.match(before.text, /This shortcut isn't active — the desktop hasn't confirmed it yet\./);
      // A view rendered again would lose this mark; clicks landing on the page mean the window
      // hid the dialog's button.
      await page.execute(`document.querySelector('section.settings').dataset.seen = 'yes';
        window.__clicks = 0; document.addEventListener('click', () => ++window.__clicks, true);`);

      await desk.acceptShortcutDialog();
      const after = await waitFor(async () => {
        const v = await view();
        return v && !v.box.includes('not active') && v;
      }, { what: 'the settings view to follow the answer', timeout: 20000 }).catch(async (e) => {
        throw new Error(`${e.message}\nview: ${JSON.stringify(await view())}, clicks on the page: ${
          await page.execute('return window.__clicks;')}\napp said:\n${page.stderr}`);
      });
      assert.deepEqual({ box: after.box, same: after.same }, { box: 'Ctrl + Alt + K', same: true });
      assert.doesNotMatch(after.text, /isn't active/);
    });
  }

  // Plasma gives a second application the same keys a trigger but no key, so it never fires:
  // that must read as not registered, with the reason the settings view shows.
  if (desktopName === 'kde') {
    test('kde: keys another application already holds read as not registered, and why', async (t) => {
      const desk = await startDesktop(t, desktopName);
      const holderId = 'org.example.KeyHolder';
      await installEntry(desk, holderId, 'Key holder', 'true');
      await installEntry(desk, appId, 'Hushlet', appBinary);
      const holder = desk.spawn('python3', [path.join(clientsDir, 'hold-shortcut.py'), holderId, 'CTRL+ALT+k']);
      await waitFor(() => holder.output.includes('bound') || holder.exitCode !== null, { what: 'the other app\'s shortcut' });
      assert.match(holder.output, /^bound 0 /m, holder.output);
      const answer = await desk.run(probeBinary, ['Control+Alt+K']).catch((e) => e.stdout ?? String(e));
      assert.equal(answer.trim(), 'not registered: another app already uses these keys; pick a different combo');
      // The same app with keys of its own is bound.
      assert.equal((await desk.run(probeBinary, ['Control+Alt+J'])).trim(), 'registered');
    });
  }
}
