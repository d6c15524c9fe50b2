// What the journeys need besides the window itself: a fresh profile, a note server on a free
// port, the clipboard, the tray and notifications on the session bus, and hushlet-open.
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { findWindow } from '../lib/app.mjs';
import { sleep, waitFor as pollUntil } from '../lib/webdriver.mjs';

const exec = promisify(execFile);

export const buildDir = path.resolve(process.env.HUSHLET_BUILD_DIR ?? 'build/dev');
export const appBinary = process.env.HUSHLET_BIN ?? path.join(buildDir, 'src/hushlet-desktop');
// e2e/lib reads the binary from here too.
process.env.HUSHLET_BIN = appBinary;
export const shotsDir = path.join(buildDir, 'screenshots');
export const bundleId = 'app.hushlet.Hushlet';

export { sleep };

/** The harness's poll, with the journeys' longer defaults: their steps cross processes and the bus. */
export function waitFor(probe, options = {}) {
  return pollUntil(probe, { timeout: 15000, interval: 100, ...options });
}

const teardowns = new WeakMap();
/** Runs `fn` when the test ends, after everything registered later (last set up, first torn down). */
export function onTeardown(t, fn) {
  let stack = teardowns.get(t);
  if (!stack) {
    stack = [];
    teardowns.set(t, stack);
    t.after(async () => {
      while (stack.length) await stack.pop()();
    });
  }
  stack.push(fn);
}

/** A throwaway HOME with its own XDG folders, removed after the test. */
export async function freshProfile(t) {
  const home = await mkdtemp(path.join(tmpdir(), 'hushlet-journey-'));
  // An app that is still exiting may write into it while it goes; a leftover in /tmp is harmless.
  onTeardown(t, () => rm(home, { recursive: true, force: true, maxRetries: 5 }).catch(() => {}));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  for (const dir of Object.values(env)) await mkdir(dir, { recursive: true });
  return {
    home,
    env,
    configDir: path.join(env.XDG_CONFIG_HOME, bundleId),
    autostartFile: path.join(env.XDG_CONFIG_HOME, 'autostart/app.hushlet.Hushlet.desktop'),
    /** Seeds the settings file the app reads at start-up. */
    async writeSettings(settings) {
      const dir = path.join(env.XDG_CONFIG_HOME, bundleId);
      await mkdir(dir, { recursive: true });
      await writeFile(path.join(dir, 'settings.json'), JSON.stringify(settings));
    },
  };
}

/** Starts a process and stops it (SIGTERM) when the test ends, unless it ended first. */
export function startProcess(t, command, args = [], options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = ''; // stdout and stderr as they came
  child.stdoutText = '';
  child.stdout?.on('data', (d) => {
    child.output += d;
    child.stdoutText += d;
  });
  child.stderr?.on('data', (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  if (t) onTeardown(t, async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await Promise.race([child.exited, sleep(5000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  });
  return child;
}

/** The note server on a free loopback port (or `port`); `base` is its address. */
export async function startNoteServer(t, { port = 0 } = {}) {
  const binary = path.join(buildDir, 'tools/noteserver/hushlet-noteserver');
  const child = startProcess(t, binary, ['--host', '127.0.0.1', '--port', String(port)]);
  const base = await waitFor(
    () => child.output.match(/listening on (http:\/\/[^\s]+)/)?.[1] || (child.exitCode !== null && 'exited'),
    { what: 'the note server to listen' },
  );
  if (base === 'exited') throw new Error(`the note server exited: ${child.output.trim()}`);
  return {
    base,
    process: child,
    /** What the server says about a stored note without opening it, or null when it holds none. */
    async meta(id) {
      const res = await fetch(`${base}/api/notes/${encodeURIComponent(id)}/meta`);
      return res.ok ? res.json() : null;
    },
  };
}

/** The note identifier of a share link. */
export function noteId(link) {
  const m = /\/n\/([^/?#]+)/.exec(link);
  if (!m) throw new Error(`not a share link: ${link}`);
  return m[1];
}

/** Reads a link with hushlet-open, as a recipient would; `base` is the server it is fetched from. */
export function hushletOpen(link, { base, password } = {}) {
  const args = [];
  // The page builds links on the build's public base; the note lives on this test's server.
  if (base) args.push('--server', base);
  if (password !== undefined) args.push('--password-stdin');
  args.push(link);
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(buildDir, 'tools/open/hushlet-open'), args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`hushlet-open exit ${code}: ${err}`))));
    child.stdin.end(password !== undefined ? `${password}\n` : '');
  });
}

/** The text on the CLIPBOARD selection now, or null when there is none. */
export async function readClipboard() {
  try {
    const { stdout } = await exec('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 });
    return stdout;
  } catch {
    return null;
  }
}

export async function xdotool(...args) {
  const { stdout } = await exec('xdotool', args, { timeout: 10000 });
  return stdout.trim();
}

async function gdbus(...args) {
  const { stdout } = await exec('gdbus', ['call', '--session', ...args], { timeout: 10000 });
  return stdout.trim();
}

/** The StatusNotifierItem names on the session bus, one per running app. */
export async function trayItems() {
  const names = await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.ListNames');
  return names.match(/org\.kde\.StatusNotifierItem-\d+-\d+/g) ?? [];
}

/** The app's tray item on the session bus: click it, or choose a menu item by its text. */
export async function tray({ timeout = 20000, exclude = [] } = {}) {
  const name = await waitFor(async () => (await trayItems()).find((n) => !exclude.includes(n)), {
    timeout,
    what: "the app's tray item on the bus",
  });
  return {
    name,
    pid: Number(name.split('-')[1]),
    activate: () => gdbus('--dest', name, '--object-path', '/StatusNotifierItem',
      '--method', 'org.kde.StatusNotifierItem.Activate', '10', '20'),
    async menuLabels() {
      const layout = await gdbus('--dest', name, '--object-path', '/MenuBar',
        '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label']");
      return [...layout.matchAll(/\((\d+), \{'label': <'([^']*)'>\}/g)].map((m) => ({ id: Number(m[1]), label: m[2] }));
    },
    async choose(label) {
      const item = (await this.menuLabels()).find((i) => i.label === label);
      if (!item) throw new Error(`no tray menu item "${label}"`);
      // The app may exit (Quit) before it answers.
      await gdbus('--dest', name, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event',
        '--', String(item.id), 'clicked', '<int32 0>', '0').catch(() => {});
    },
  };
}

/** Records the Notify calls made on the session bus from now on. */
export async function watchNotifications(t) {
  const monitor = startProcess(t, 'dbus-monitor', ['--session',
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"]);
  await waitFor(() => monitor.output.length > 0, { what: 'dbus-monitor to start' });
  return {
    /** The string arguments of each Notify call: app name, icon, summary, body, … */
    calls() {
      return monitor.output.split(/^method call/m).slice(1).map((call) => [...call.matchAll(/^\s+string "(.*)"$/gm)].map((m) => m[1]));
    },
  };
}

/**
 * Clicks the notification on screen as a user would: a real pointer click (XTest) in the middle of
 * notification-daemon's newest popup (a window titled "Notification"), which invokes the
 * notification's own ("default") action.
 */
export async function clickNotification() {
  const popup = await waitFor(async () => {
    const ids = (await xdotool('search', '--onlyvisible', '--name', '^Notification$').catch(() => ''))
      .trim().split('\n').filter(Boolean);
    return ids.at(-1) ?? null;
  }, { what: 'the notification on screen' });
  const geometry = Object.fromEntries((await xdotool('getwindowgeometry', '--shell', popup)).trim().split('\n').map((l) => l.split('=')));
  const x = Number(geometry.X) + Math.floor(Number(geometry.WIDTH) / 2);
  const y = Number(geometry.Y) + Math.floor(Number(geometry.HEIGHT) / 2);
  await xdotool('mousemove', '--sync', String(x), String(y), 'click', '1');
}

/** Whether the app's window is on screen (mapped). */
export const windowShown = async () => Boolean((await findWindow())?.mapped);

/** Gives the app's window the keyboard focus, as a click on it would. */
export async function focusWindow() {
  const win = await waitFor(async () => {
    const w = await findWindow();
    return w?.mapped && w;
  }, { what: 'the window on screen' });
  await xdotool('windowactivate', '--sync', win.id);
}

/** The web processes the app at `pid` runs now (WebKit starts them as its children). */
export async function webProcesses(pid) {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) === pid && state !== 'Z' && stat.includes('(WebKitWebProces')) found.push(Number(entry));
    } catch {}
  }
  return found;
}
