// Read receipts, measured against the real note server on loopback:
//   latency  - a note opened (POST /api/notes/{id}/open) to the app's "Your secret note was opened"
//              call on the session bus, median of RUNS, against the server's own answer to a
//              receipt wait held by this script for the same kind of open;
//   idle CPU - the app hidden with 10 notes waiting (one wait held on the server) over CPU_MS,
//              against the same app with none waiting (no request at all).
// The notes are stored on the server by this script and handed to the app in its sent.json, as
// a restart finds them. Secret requests have the same two figures in bench/requests.
import fs from 'node:fs';
import path from 'node:path';

import { corePercent, idleCpu, now, ms, sleep, start, started, stats, stop } from '../lib/programs.mjs';
import { createNote, noteServer, notifications, post, profileEnv } from '../lib/noteserver.mjs';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
const APP = path.join(build, 'src/hushlet-desktop');
const PROBE = path.join(build, 'bench/startup/libbench_startup_probe.so');
const RUNS = Number(process.env.BENCH_RECEIPT_RUNS ?? 20);
const SETTLE_MS = 30000;
const CPU_MS = Number(process.env.BENCH_RECEIPT_CPU_MS ?? 120000);
for (const f of [APP, PROBE]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build the bench first`);

const base = await noteServer(build);
// A refused open would be timed as a late wake-up: every figure below needs the note really opened.
async function openNote(id) {
  const res = await fetch(`${base}/api/notes/${id}/open`, { method: 'POST' });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`opening a note answered ${res.status}`);
}
const opened = await notifications('Your secret note was opened');

// --- latency -----------------------------------------------------------------------------
const notes = [];
for (let i = 0; i < RUNS; i++) notes.push(await createNote(base));
const app = start(APP, ['--minimized'], profileEnv(PROBE, base, { notes }));
await started(app);
await sleep(3000); // the watcher's first wait is held
const appMs = [];
for (const note of notes) {
  appMs.push(await opened.after(() => openNote(note.id)));
  await sleep(300);
}
await stop(app);
console.log(`open -> notification, each: ${appMs.map((x) => x.toFixed(1)).join(' ')} ms`);

const baseMs = [];
for (let i = 0; i < RUNS; i++) {
  const note = await createNote(base);
  const waiting = post(`${base}/api/receipts/wait`, { notes: [note] }).then(async (r) => ({ status: r.status, body: await r.json(), at: now() }));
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

// --- idle CPU ----------------------------------------------------------------------------
async function idleTicks(waiting) {
  const list = [];
  for (let i = 0; i < waiting; i++) list.push(await createNote(base));
  const { ticks, switches, processes } = await idleCpu(APP, ['--minimized'], profileEnv(PROBE, base, { notes: list }), { settleMs: SETTLE_MS, cpuMs: CPU_MS });
  console.log(`idle hidden with ${waiting} notes waiting: ${ticks} ticks, ${switches} context switches in ${CPU_MS / 1000} s (${processes.join(', ')})`);
  return ticks;
}
const none = await idleTicks(0);
const ten = await idleTicks(10);
console.log(`ROW|CPU idle hidden with 10 notes waiting, over ${CPU_MS / 1000} s (target < 0.05 % of a core)|${corePercent(ten, CPU_MS)}|${corePercent(none, CPU_MS)} none waiting|${none ? (ten / none).toFixed(2) : ''}|`);
process.exit(0);
