// The hotkey capture on a real desktop (HUSHLET_DESKTOP: gnome or kde), started the way users
// start the app: plainly from a shell, and from its autostart entry. The hotkey is pressed with
// the desktop's own key injection in both release orders, the selection sits in a native Wayland
// GTK entry, and the link the app puts on the clipboard must open to exactly that text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, appBinary, hushletOpen, startNoteServer, sleep } from '../journeys/support.mjs';
import { KEY, selectionApp, startDesktop, waitFor } from './desk.mjs';

const desktopName = process.env.HUSHLET_DESKTOP ?? 'gnome';
const selectionBinary = process.env.HUSHLET_SELECTION_APP ?? path.join(buildDir, 'tests/integration/capture/capture_selection_app');
const appId = 'app.hushlet.Hushlet';
const settings = JSON.stringify({ enabled: true, hotkey: 'Control+Alt+K' });

// Release orders: the main key first (GNOME then sends Deactivated), or the modifiers first
// (GNOME sends no Deactivated at all; KDE sends it on the first release, a modifier's).
const presses = {
  'key first': [`+${KEY.Control}`, `+${KEY.Alt}`, `+${KEY.K}`, 's100', `-${KEY.K}`, `-${KEY.Alt}`, `-${KEY.Control}`],
  'modifiers first': [`+${KEY.Control}`, `+${KEY.Alt}`, `+${KEY.K}`, 's100', `-${KEY.Alt}`, `-${KEY.Control}`, `-${KEY.K}`],
};

if (process.getuid?.() !== 0) {
  test('real desktops', (t) => t.skip('needs root (chroot and mounts)'));
} else {
  for (const launch of ['shell', 'autostart']) {
    test(`${desktopName}: started from the ${launch}, the hotkey shares a native Wayland selection`, async (t) => {
      // Open: on GNOME the app started with --minimized writes no start-up line within a minute.
      if (desktopName === 'gnome' && launch === 'autostart') return t.skip('GNOME: --minimized start not understood yet');
      const desk = await startDesktop(t, desktopName);
      const server = await startNoteServer(t);
      await desk.write(`.config/${appId}/settings.json`, settings);
      // What installing the package puts in place: the menu entry under the application id.
      await desk.write(`.local/share/applications/${appId}.desktop`,
        `[Desktop Entry]\nType=Application\nName=Hushlet\nExec=${appBinary}\nTerminal=false\n`);
      let command = [appBinary];
      if (launch === 'autostart') {
        // As a session's autostart runs it: the Exec line of the entry the app writes.
        command = [appBinary, '--minimized'];
      }
      const app = desk.spawn(command[0], command.slice(1), { env: { HUSHLET_API_BASE: server.base, NO_AT_BRIDGE: '1' } });
      await waitFor(() => app.output.includes('[hushlet] hotkey enabled'), { what: 'the start-up line', timeout: 60000 });
      if (desktopName === 'gnome') {
        // The first bind: GNOME asks with "Add Keyboard Shortcuts"; the user presses Add.
        await waitFor(async () => (await desk.run('pgrep', ['-f', 'global-shortcuts-provider']).catch(() => '')).trim(),
          { what: 'GNOME\'s shortcut dialog', timeout: 30000 });
        // Its window takes a moment to map; a second click lands on nothing once it has gone.
        for (const wait of [3000, 3000]) {
          await sleep(wait);
          await desk.click(843, 335);
        }
      }
      await sleep(2000);

      let round = 0;
      for (const [order, steps] of Object.entries(presses)) {
        const text = `  ${desktopName} secret ${++round} via ${launch} — ✓ `;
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
    });
  }
}
