// What the benchmarks around the note server share: the server (and Redis) on loopback, the
// app's profile listing notes and requests as a restart finds them, and the notifications the
// app sends, timed as they cross the session bus.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { benchEnv, ms, now, sleep } from './programs.mjs';

const children = [];
process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first group of `pattern` in what `child` writes; rejects if it exits first.
function waitFor(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const seen = (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolve(m[1]);
    };
    child.stdout?.on('data', seen);
    child.stderr?.on('data', seen);
    child.on('exit', () => reject(new Error(`${what} exited: ${out}`)));
  });
}

// The note server of `build` on 127.0.0.1; its base address. Without the per-client rate limit:
// a benchmark sends well over the default 60 requests a minute from this one address, and a
// refused open or answer would be timed as a late wake-up.
export async function noteServer(build, extra = []) {
  const bin = path.join(build, 'tools/noteserver/hushlet-noteserver');
  if (!fs.existsSync(bin)) throw new Error(`missing ${bin}: build the bench first`);
  const child = spawn(bin, ['--host', '127.0.0.1', '--port', '0', '--rate-limit', '0', '--access-log', 'off', ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  return waitFor(child, /listening on (http:\/\/\S+)/, 'the note server');
}

export async function redisServer() {
  const port = await freePort();
  const child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(child);
  await waitFor(child, /(Ready to accept connections)/, 'redis-server');
  return `127.0.0.1:${port}`;
}

export const b64 = (n) => randomBytes(n).toString('base64url');
export const post = (url, body) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

// The JSON answer of a create; anything but 201 stops the benchmark.
export async function created(res) {
  const body = await res.json();
  if (res.status !== 201 || !body.receipt) throw new Error(`create answered ${res.status} ${JSON.stringify(body)}`);
  return body;
}

export const createNote = async (base) =>
  created(await post(`${base}/api/notes`, {
    blob: { v: 1, alg: 'A256GCM', ciphertext: b64(48), iv: b64(12), hasPassword: false, kdf: null, wrappedKey: null },
    ttlSeconds: 3600,
  }));

// A request registered on the server, as the app's "Create request link" leaves it.
export const createRequest = async (base) => created(await post(`${base}/api/requests`, { ttlSeconds: 3600 }));

// An environment for the app (with the probe) whose sent.json lists `notes` and whose requests.json
// lists `requests` as waiting on `base`, as a restart finds them; the requests' keys in the keyring.
export function profileEnv(probe, base, { notes = [], requests = [] }) {
  const env = benchEnv(probe, { HUSHLET_API_BASE: base });
  const dir = path.join(env.XDG_DATA_HOME, 'app.hushlet.Hushlet');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const t = Math.floor(Date.now() / 1000);
  const sent = notes.map(({ id, receipt }) => ({
    id, receipt, server: base, createdAt: t, expiresAt: t + 3600, ttlSeconds: 3600, source: 'window', state: 'waiting', endedAt: 0,
  }));
  fs.writeFileSync(path.join(dir, 'sent.json'), JSON.stringify({ notifyOpened: true, notes: sent }), { mode: 0o600 });
  const asked = requests.map(({ id, receipt }) => ({
    id, receipt, server: base, text: '', createdAt: t, expiresAt: t + 3600, state: 'waiting', endedAt: 0, key: 'secret-service', fetched: false,
  }));
  fs.writeFileSync(path.join(dir, 'requests.json'), JSON.stringify({ requests: asked }), { mode: 0o600 });
  return env;
}

// The Notify calls titled `title` on the session bus: `after(act)` resolves with the ms from the
// start of `act()` to the next one seen.
export async function notifications(title) {
  const monitor = spawn('dbus-monitor', ['--session', "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"]);
  children.push(monitor);
  const times = [];
  const needle = `string "${title}"`;
  let text = '';
  monitor.stdout.on('data', (d) => {
    text += d;
    let at;
    while ((at = text.indexOf(needle)) >= 0) {
      times.push(now());
      text = text.slice(at + needle.length);
    }
    text = text.slice(-needle.length); // a title split across two reads
  });
  await sleep(500);
  return {
    async after(act, timeout = 15000) {
      const seen = times.length;
      const t0 = now();
      await act();
      const end = Date.now() + timeout;
      while (times.length <= seen) {
        if (Date.now() > end) throw new Error(`no "${title}" notification within ${timeout} ms`);
        await sleep(2);
      }
      return ms(times[seen] - t0);
    },
  };
}
