// Drives the real hushlet-desktop through WebKitWebDriver, inside the headless session that
// tests/support/with-headless-session provides (DISPLAY and a private session bus).
//
//   const app = await launchApp({ args: ['--minimized'], env: { HUSHLET_API_BASE: base } });
//   await app.invoke('get_hotkey_status');     // -> { ok: true, value } or { ok: false, error, type }
//   await app.record('window-activated');       // start collecting an event in the page…
//   await app.events('window-activated');       // …and read the payloads collected so far
//   await app.execute(js, args) / app.executeAsync(js, args)   // WebDriver scripts in the page
//   app.stderr();                               // everything the app wrote to stderr so far
//   await app.window();                         // the X11 window: { id, mapped, x, y, width, height }
//   await launchAgain(app.home);                // a second launch (a reopen): { code, stderr }
//   await app.close();                          // ends the session; resolves once the app has exited
//
// app.session is the raw WebDriver session (find, click, rect, url). Also exported: freshHome,
// appEnv, findWindow, windowPid, isAlive, waitFor, sleep.
// HUSHLET_BIN names the binary. Each launch gets a fresh HOME with its own XDG folders unless
// `home` is given (reuse one to test what persists across runs).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { Session, waitFor } from './webdriver.mjs';

export { sleep, waitFor } from './webdriver.mjs';

const run = promisify(execFile);

export const binary = () => {
  const bin = process.env.HUSHLET_BIN;
  if (!bin) throw new Error('HUSHLET_BIN is not set');
  return bin;
};

// A fresh home folder with its XDG folders; removed when the test process exits.
export function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'hushlet-e2e-'));
  for (const d of ['.config', '.local/share', '.cache']) fs.mkdirSync(path.join(home, d), { recursive: true });
  process.once('exit', () => fs.rmSync(home, { recursive: true, force: true }));
  return home;
}

// The environment the app runs in: the session's display and bus, a private home, no leak report
// from the sanitizer build at exit (GTK and WebKit keep their caches to the end).
export function appEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    ASAN_OPTIONS: 'detect_leaks=0',
    ...extra,
  };
}

// The app's top-level X11 window (the one titled "Hushlet" and larger than a placeholder).
export async function findWindow() {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  for (const line of stdout.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "Hushlet": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (m && Number(m[2]) >= 100) {
      const { stdout: info } = await run('xwininfo', ['-id', m[1]]);
      return {
        id: m[1],
        mapped: /Map State: IsViewable/.test(info),
        width: Number(m[2]),
        height: Number(m[3]),
        x: Number(m[4]),
        y: Number(m[5]),
      };
    }
  }
  return null;
}

export async function windowPid(id) {
  const { stdout } = await run('xprop', ['-id', id, '_NET_WM_PID']);
  return Number(stdout.split('=')[1]);
}

// Running, not just an unreaped zombie.
export const isAlive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
};

// Runs the binary directly (not under the driver), as a user launching it again; resolves with
// { code, stderr } once it exits.
export function launchAgain(home, args = [], extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary(), args, { env: appEnv(home, extraEnv), stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stderr }));
  });
}

export async function launchApp({ args = [], home = freshHome(), env = {} } = {}) {
  const session = await Session.start({ binary: binary(), args, env: appEnv(home, env) });
  const app = {
    session,
    home,
    stderr: () => session.stderr,
    execute: (script, a) => session.execute(script, a),
    executeAsync: (script, a) => session.executeAsync(script, a),
    // A call through the page's real bridge. Failures come back as { ok: false, error, type }.
    invoke: (name, a = {}) =>
      session.executeAsync(
        `const [name, args, done] = arguments;
         window.__HUSHLET__.invoke(name, args).then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({ ok: false, error: String(error), type: typeof error }));`,
        [name, a],
      ),
    // Starts recording `event` in the page; events(name) reads what arrived.
    record: (event) =>
      session.execute(
        `const [event] = arguments;
         window.__e2eEvents ??= {};
         window.__e2eEvents[event] = [];
         window.__HUSHLET__.listen(event, (p) => window.__e2eEvents[event].push(p));`,
        [event],
      ),
    events: (event) => session.execute('return (window.__e2eEvents ?? {})[arguments[0]] ?? null;', [event]),
    window: findWindow,
    close: () => session.close(),
  };
  try {
    await waitFor(() => app.execute('return document.readyState === "complete" && !!window.__HUSHLET__;'), {
      what: 'the page',
    });
  } catch (e) {
    await session.close();
    throw new Error(`${e.message}\napp stderr:\n${session.stderr}`);
  }
  return app;
}
