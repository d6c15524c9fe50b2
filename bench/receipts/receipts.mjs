// Read receipts, measured against the real note server on loopback:
//   latency  - a note opened (POST /api/notes/{id}/open) to the app's "Your secret note was opened"
//              call on the session bus, median of RUNS, against the server's own answer to a
//              receipt wait held by this script for the same kind of open;
//   idle CPU - the app hidden with 10 notes waiting (one wait held on the server) over CPU_MS,
//              against the same app with none waiting (no request at all);
//   requests - the same two for secret requests: an answer posted to the app's "A secret you
//              requested arrived", and the app idle with 10 requests waiting in the same one wait.
// The notes are stored on the server by this script and handed to the app in its sent.json, as
// a restart finds them.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { benchEnv, cpu, now, ms, sleep, start, started, stats, stop } from '../lib/programs.mjs';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
const APP = path.join(build, 'src/hushlet-desktop');
const SERVER = path.join(build, 'tools/noteserver/hushlet-noteserver');
const PROBE = path.join(build, 'bench/startup/libbench_startup_probe.so');
const RUNS = Number(process.env.BENCH_RECEIPT_RUNS ?? 20);
const SETTLE_MS = 30000;
const CPU_MS = Number(process.env.BENCH_RECEIPT_CPU_MS ?? 120000);
for (const f of [APP, SERVER, PROBE]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build the bench first`);

// Without the per-client rate limit: this script alone sends some 120 creates, opens and waits from
// one address within a minute, past the default 60 a minute, and an open refused with 429 would leave
// its note waiting and time its wait to the 60 s bound instead of the wake-up.
const server = spawn(SERVER, ['--host', '127.0.0.1', '--port', '0', '--rate-limit', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
process.on('exit', () => server.kill());
const base = await new Promise((resolve, reject) => {
  let out = '';
  const seen = (d) => {
    out += d;
    const m = out.match(/listening on (http:\/\/\S+)/);
    if (m) resolve(m[1]);
  };
  server.stdout.on('data', seen);
  server.stderr.on('data', seen);
  server.on('exit', () => reject(new Error(`the note server exited: ${out}`)));
});

const b64 = (n) => randomBytes(n).toString('base64url');
async function createNote() {
  const blob = { v: 1, alg: 'A256GCM', ciphertext: b64(48), iv: b64(12), hasPassword: false, kdf: null, wrappedKey: null };
  const res = await fetch(`${base}/api/notes`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ blob, ttlSeconds: 3600 }) });
  const body = await res.json();
  if (res.status !== 201 || !body.receipt) throw new Error(`the note server gave no receipt: ${res.status} ${JSON.stringify(body)}`);
  return body;
}
// A refused open would be timed as a late wake-up: every figure below needs the note really opened.
async function openNote(id) {
  const res = await fetch(`${base}/api/notes/${id}/open`, { method: 'POST' });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`opening a note answered ${res.status}`);
}

// A request registered on the server, as the app's "Create request link" leaves it.
async function createRequest() {
  const res = await fetch(`${base}/api/requests`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ttlSeconds: 3600 }) });
  const body = await res.json();
  if (res.status !== 201 || !body.receipt) throw new Error(`the note server made no request: ${res.status} ${JSON.stringify(body)}`);
  return body;
}
// The app is told of an answer before it fetches or opens it: any blob will do here.
async function answerRequest(id) {
  const blob = JSON.stringify({ v: 1, alg: 'ECDH-P256-HKDF-SHA256-A256GCM', epk: b64(65), iv: b64(12), ciphertext: b64(48) });
  const res = await fetch(`${base}/api/requests/${id}/answer`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ blob }) });
  await res.arrayBuffer();
  if (res.status !== 201 && res.status !== 204) throw new Error(`answering a request answered ${res.status}`);
}

// A profile whose sent.json lists `notes` as waiting, as the app leaves it after sharing them,
// and whose requests.json lists `requests` as waiting, their keys in the keyring.
function envWith(notes, requests = []) {
  const env = benchEnv(PROBE, { HUSHLET_API_BASE: base });
  const dir = path.join(env.XDG_DATA_HOME, 'app.hushlet.Hushlet');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const t = Math.floor(Date.now() / 1000);
  const entries = notes.map(({ id, receipt }) => ({
    id, receipt, server: base, createdAt: t, expiresAt: t + 3600, ttlSeconds: 3600, source: 'window', state: 'waiting', endedAt: 0,
  }));
  fs.writeFileSync(path.join(dir, 'sent.json'), JSON.stringify({ notifyOpened: true, notes: entries }), { mode: 0o600 });
  const asked = requests.map(({ id, receipt }) => ({
    id, receipt, server: base, text: '', createdAt: t, expiresAt: t + 3600, state: 'waiting', endedAt: 0, key: 'secret-service', fetched: false,
  }));
  fs.writeFileSync(path.join(dir, 'requests.json'), JSON.stringify({ requests: asked }), { mode: 0o600 });
  return env;
}

// The Notify calls on the session bus, with the time each was seen.
const monitor = spawn('dbus-monitor', ['--session', "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"]);
process.on('exit', () => monitor.kill());
const notices = [];
const arrivals = [];
let monitorText = '';
monitor.stdout.on('data', (d) => {
  monitorText += d;
  const count = (monitorText.match(/string "Your secret note was opened"/g) ?? []).length;
  while (notices.length < count) notices.push(now());
  const arrived = (monitorText.match(/string "A secret you requested arrived"/g) ?? []).length;
  while (arrivals.length < arrived) arrivals.push(now());
});
await sleep(500);

async function until(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`no ${what} within ${timeout} ms`);
    await sleep(2);
  }
}

// --- latency -----------------------------------------------------------------------------
const notes = [];
for (let i = 0; i < RUNS; i++) notes.push(await createNote());
const app = start(APP, ['--minimized'], envWith(notes));
await started(app);
await sleep(3000); // the watcher's first wait is held
const appMs = [];
for (const note of notes) {
  const seen = notices.length;
  const t0 = now();
  await openNote(note.id);
  const t1 = await until(() => notices[seen], 'notification');
  appMs.push(ms(t1 - t0));
  await sleep(300);
}
await stop(app);
console.log(`open -> notification, each: ${appMs.map((x) => x.toFixed(1)).join(' ')} ms`);

const baseMs = [];
for (let i = 0; i < RUNS; i++) {
  const note = await createNote();
  const waiting = fetch(`${base}/api/receipts/wait`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ notes: [note] }) })
    .then(async (r) => ({ status: r.status, body: await r.json(), at: now() }));
  await sleep(200);
  const t0 = now();
  await openNote(note.id);
  const answer = await waiting;
  if (answer.status !== 200 || answer.body.notes?.[0]?.state !== 'opened')
    throw new Error(`the wait answered ${answer.status} ${JSON.stringify(answer.body)}`);
  baseMs.push(ms(answer.at - t0));
}
console.log(`open -> wait answer (server alone), each: ${baseMs.map((x) => x.toFixed(1)).join(' ')} ms`);
const a = stats(appMs);
const b = stats(baseMs);
console.log(`ROW|open -> "Your secret note was opened" on the bus, median of ${RUNS} (target < 1 s)|${a.median.toFixed(0)} ms (${a.min.toFixed(0)}–${a.max.toFixed(0)})|${b.median.toFixed(1)} ms (${b.min.toFixed(1)}–${b.max.toFixed(1)}) server's wait answer alone|${(a.median / Math.max(b.median, 0.1)).toFixed(1)}|`);

// --- requests: latency ---------------------------------------------------------------------
const requests = [];
for (let i = 0; i < RUNS; i++) requests.push(await createRequest());
const asker = start(APP, ['--minimized'], envWith([], requests));
await started(asker);
await sleep(3000);
const requestMs = [];
for (const r of requests) {
  const seen = arrivals.length;
  const t0 = now();
  await answerRequest(r.id);
  const t1 = await until(() => arrivals[seen], 'request notification');
  requestMs.push(ms(t1 - t0));
  await sleep(300);
}
await stop(asker);
console.log(`answer -> notification, each: ${requestMs.map((x) => x.toFixed(1)).join(' ')} ms`);
const r = stats(requestMs);
console.log(`ROW|answer posted -> "A secret you requested arrived" on the bus, median of ${RUNS} (target < 1 s)|${r.median.toFixed(0)} ms (${r.min.toFixed(0)}–${r.max.toFixed(0)})|${a.median.toFixed(0)} ms a note's open, same run|${(r.median / Math.max(a.median, 0.1)).toFixed(1)}|`);

// --- idle CPU ----------------------------------------------------------------------------
async function idleTicks(waiting, kind = 'notes') {
  const list = [];
  for (let i = 0; i < waiting; i++) list.push(kind === 'notes' ? await createNote() : await createRequest());
  const p = start(APP, ['--minimized'], kind === 'notes' ? envWith(list) : envWith([], list));
  await started(p);
  await sleep(SETTLE_MS);
  const before = cpu(p.child.pid);
  await sleep(CPU_MS);
  const after = cpu(p.child.pid);
  await stop(p);
  const ticks = after.ticks - before.ticks;
  console.log(`idle hidden with ${waiting} ${kind} waiting: ${ticks} ticks, ${after.switches - before.switches} context switches in ${CPU_MS / 1000} s`);
  return ticks;
}
const none = await idleTicks(0);
const ten = await idleTicks(10);
const pct = (t) => `${((t * 10) / CPU_MS * 100).toFixed(3)} % of a core (${t} ticks)`;
console.log(`ROW|CPU idle hidden with 10 notes waiting, over ${CPU_MS / 1000} s (target < 0.05 % of a core)|${pct(ten)}|${pct(none)} none waiting|${none ? (ten / none).toFixed(2) : ''}|`);
const tenRequests = await idleTicks(10, 'requests');
console.log(`ROW|CPU idle hidden with 10 requests waiting, over ${CPU_MS / 1000} s (target < 0.05 % of a core)|${pct(tenRequests)}|${pct(none)} none waiting|${none ? (tenRequests / none).toFixed(2) : ''}|`);
process.exit(0);
