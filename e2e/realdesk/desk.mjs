// A real desktop (GNOME Shell or KWin with their portals) in the Debian 13 root, driven as a user
// drives it: keys and pointer from the desktop's own injection interfaces, text selected in a
// native Wayland GTK app. Wraps the `desktop` script beside this file.
import { execFile, spawn } from 'node:child_process';
import { mkdir, readFile, rm, writeFile, chown } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { onTeardown, sleep, startProcess, waitFor } from '../journeys/support.mjs';
import { Session } from '../lib/webdriver.mjs';

const exec = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'desktop');
export const checkout = path.resolve(here, '../..');
export const root = path.resolve(process.env.HUSHLET_REALDESK_ROOT ?? path.join(checkout, 'build/realdesk/root'));
const home = '/home/tester';
export const clientsDir = path.join(here, 'clients');
const mutterInput = path.join(clientsDir, 'mutter-input.py');

// evdev key codes
export const KEY = { Escape: 1, Control: 29, Alt: 56, Shift: 42, A: 30, K: 37, C: 46 };

async function desktop(...args) {
  const { stdout } = await exec(script, args, { timeout: 120000 });
  return stdout;
}

/** Mounts the root (with this checkout and its build inside it), starts `name` and stops it all after the test. */
export async function startDesktop(t, name, { bind = [] } = {}) {
  await desktop('mount', root, checkout, ...bind);
  onTeardown(t, () => desktop('umount', root));
  await desktop('start', root, name);
  const desk = {
    name,
    /** A file in tester's home, as the host sees it. */
    file: (rel) => path.join(root, home.slice(1), rel),
    /** Runs a command in the session and returns its output. */
    async run(command, args = [], { timeout = 20000 } = {}) {
      const { stdout } = await exec(script, ['run', root, command, ...args], { timeout });
      return stdout;
    },
    /** Starts a long-running command in the session, ended with the test. */
    spawn(command, args = [], { env = {} } = {}) {
      const vars = Object.entries(env).map(([k, v]) => `${k}=${v}`);
      return startProcess(t, script, ['run', root, 'env', ...vars, command, ...args]);
    },
    /**
     * Starts `binary` in the session under the root's WebKitWebDriver, as the view tests drive the
     * app; resolves to the WebDriver session once the page is up. Ended with the test.
     */
    async drivePage(binary, args = [], { env = {} } = {}) {
      const vars = Object.entries(env).map(([k, v]) => `${k}=${v}`);
      const session = await Session.start({
        binary,
        args,
        // `desktop run` ends in exec: the child is the driver itself, and the app its child.
        spawnDriver: (port) => spawn(script, ['run', root, 'env', ...vars, 'WebKitWebDriver', `--port=${port}`],
          { stdio: ['ignore', 'pipe', 'pipe'] }),
      });
      onTeardown(t, () => session.close());
      await waitFor(() => session.execute('return document.readyState === "complete" && !!window.__HUSHLET__;'),
        { what: 'the page', timeout: 60000 }).catch((e) => {
        throw new Error(`${e.message}\napp stderr:\n${session.stderr}`);
      });
      return session;
    },
    /** Writes a file into tester's home, owned by tester. */
    async write(rel, text) {
      const file = desk.file(rel);
      await mkdir(path.dirname(file), { recursive: true });
      await writeFile(file, text);
      let dir = path.dirname(file);
      while (dir.startsWith(desk.file('.'))) {
        await chown(dir, 1000, 1000);
        dir = path.dirname(dir);
      }
      await chown(file, 1000, 1000);
    },
    read: (rel) => readFile(desk.file(rel), 'utf8').catch(() => null),
    remove: (rel) => rm(desk.file(rel), { recursive: true, force: true }),
    /**
     * Presses and releases keys with the desktop's own injection, one "+CODE"/"-CODE"/"sMS" per
     * argument; resolves to the monotonic times (ms) of each key event, as the injector saw them.
     */
    async keys(...steps) {
      const injector = name === 'gnome' ? ['python3', [mutterInput]] : ['fk', []];
      const out = await desk.run(injector[0], [...injector[1], ...steps.map(String)], { timeout: 30000 });
      return [...out.matchAll(/^\[(\d+)\.(\d+)\] key (\d+) (down|up)$/gm)]
        .map((m) => ({ at: Number(m[1]) * 1000 + Number(m[2].padEnd(3, '0').slice(0, 3)), code: Number(m[3]), down: m[4] === 'down' }));
    },
    /** Clicks at x,y (GNOME). */
    click: (x, y) => desk.run('python3', [mutterInput, `at:${x},${y}`, 'click']),
    /** GNOME's first bind asks with "Add Keyboard Shortcuts": the user presses Add. */
    async acceptShortcutDialog() {
      const dialog = async () => (await desk.run('pgrep', ['-f', 'global-shortcuts-provider']).catch(() => '')).trim();
      await waitFor(dialog, { what: 'GNOME\'s shortcut dialog', timeout: 30000 });
      // Its window takes a moment to map (longer on a busy machine): click until it has gone. A
      // click after that lands on the empty desktop.
      for (let attempt = 0; attempt < 8 && await dialog(); ++attempt) {
        await sleep(2500);
        await desk.click(843, 335);
      }
    },
    /** The text on the clipboard, as the desktop's clipboard tools read it without focus. */
    async clipboard() {
      try {
        // GNOME bridges the Wayland clipboard to Xwayland; KWin offers data-control.
        return name === 'gnome' ? await desk.run('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 })
          : await desk.run('wl-paste', ['--no-newline'], { timeout: 5000 });
      } catch {
        return null;
      }
    },
  };
  // GNOME starts in the overview, where no window takes the keyboard.
  if (name === 'gnome') await desk.keys(`+${KEY.Escape}`, `-${KEY.Escape}`);
  return desk;
}

/**
 * A native Wayland GTK entry holding `text`, which the user selects with Control+A: a headless
 * desktop has no keyboard until input is injected, so the entry's own selection at start would
 * not reach the seat. Resolves once it has the focus and the selection.
 */
export async function selectionApp(desk, binary, text) {
  const app = desk.spawn(binary, [text], { env: { GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1' } });
  await sleep(1500);
  await desk.keys(`+${KEY.Control}`, `+${KEY.A}`, `-${KEY.A}`, `-${KEY.Control}`);
  await waitFor(() => app.output.includes('ready') || app.exitCode !== null, { what: 'the selection app focused', timeout: 30000 });
  if (!app.output.includes('ready')) throw new Error(`the selection app did not start: ${app.output}`);
  return app;
}

export { waitFor };
