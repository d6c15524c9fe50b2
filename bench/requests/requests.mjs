// Secret requests, measured against the real note server on loopback.
//   server  - an answer posted (POST /api/requests/{id}/answer) to the answer of a receipt wait
//             this script holds on the request, median of RUNS, against the same wait on a note
//             that is opened; once on the memory store, once across two servers on one Redis (the
//             answer posted to one, the wait held by the other: the wake-up crosses pub/sub);
//   app     - an answer posted to the app's "A secret you requested arrived" call on the session
//             bus, median of RUNS, against the server's own wait answer above (same server);
//   idle    - the app hidden with 10 requests waiting (in its one receipt wait) over CPU_MS,
//             against the same app with nothing waiting: once with its page let go (a --minimized
//             start), once with the page kept after the Ask view was shown and the window closed.
// Answers are sealed as the answer page seals them (ui/shared/request-crypto.ts, bundled for node
// by esbuild) to a fresh key pair per request. The requests are registered on the server by this
// script and handed to the app in its requests.json, as a restart finds them: the app is told of an
// answer before it needs the key, so none is put in a keyring.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { closeWindow, corePercent, idleCpu, now, ms, shownWindow, sleep, start, started, stats, stop } from '../lib/programs.mjs';
import { tray } from '../../e2e/journeys/support.mjs';
import { createNote, createRequest, noteServer, notifications, post, profileEnv, redisServer } from '../lib/noteserver.mjs';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
const APP = path.join(build, 'src/hushlet-desktop');
const PROBE = path.join(build, 'bench/startup/libbench_startup_probe.so');
const RUNS = Number(process.env.BENCH_REQUEST_RUNS ?? 20);
const SETTLE_MS = 30000;
const CPU_MS = Number(process.env.BENCH_REQUEST_CPU_MS ?? 120000);
for (const f of [APP, PROBE]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build the bench first`);

// The answer page's own sealing code.
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const esbuild = createRequire(import.meta.url)(path.join(root, 'ui/node_modules/esbuild'));
const bundle = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'bench-requests-')), 'request-crypto.mjs');
process.on('exit', () => fs.rmSync(path.dirname(bundle), { recursive: true, force: true }));
await esbuild.build({ entryPoints: [path.join(root, 'ui/shared/request-crypto.ts')], bundle: true, format: 'esm', outfile: bundle, logLevel: 'error' });
const { generateRequestKeyPair, openAnswer, sealAnswer } = await import(bundle);

// A request and the answer its link would get, sealed before any timing starts.
async function sealedRequest(base) {
  const request = await createRequest(base);
  const keys = await generateRequestKeyPair();
  const blob = await sealAnswer(keys.publicKeyRaw, request.id, `the answer to ${request.id}`);
  if ((await openAnswer(keys.privateKeyPkcs8, request.id, blob)) !== `the answer to ${request.id}`)
    throw new Error('a sealed answer does not open');
  return { ...request, blob };
}

// Posted once, as the answer page posts it; anything but success stops the benchmark.
async function postAnswer(base, { id, blob }) {
  const res = await post(`${base}/api/requests/${id}/answer`, { blob });
  await res.arrayBuffer();
  if (!res.ok) throw new Error(`answering a request answered ${res.status}`);
  return res;
}

// --- server ------------------------------------------------------------------------------
// One timing: `change` (on `on`) to the answer of a wait held on `waitOn`, with the state expected.
async function once(waitOn, item, change, state) {
  const waiting = post(`${waitOn}/api/receipts/wait`, { notes: [item] }).then(async (r) => ({ status: r.status, body: await r.json(), at: now() }));
  await sleep(150); // the wait is held
  const t0 = now();
  await change();
  const answer = await waiting;
  if (answer.status !== 200 || answer.body.notes?.[0]?.state !== state)
    throw new Error(`the wait answered ${answer.status} ${JSON.stringify(answer.body)}`);
  return ms(answer.at - t0);
}

async function openNote(base, id) {
  const res = await fetch(`${base}/api/notes/${id}/open`, { method: 'POST' });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`opening a note answered ${res.status}`);
}

async function measure(postTo, waitOn) {
  const answers = [];
  const opens = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await sealedRequest(postTo);
    answers.push(await once(waitOn, { id: r.id, receipt: r.receipt, kind: 'request' }, () => postAnswer(postTo, r), 'answered'));
    const n = await createNote(postTo);
    opens.push(await once(waitOn, { id: n.id, receipt: n.receipt }, () => openNote(postTo, n.id), 'opened'));
  }
  return { a: stats(answers), o: stats(opens), answers };
}

const span = (s, digits = 1) => `${s.median.toFixed(digits)} ms (${s.min.toFixed(digits)}–${s.max.toFixed(digits)})`;
const row = (figure, { a, o }) =>
  console.log(`ROW|${figure}, median of ${RUNS}|${span(a)}|${span(o)} a note's open, same wait|${(a.median / Math.max(o.median, 0.1)).toFixed(2)}||`);

const memory = await noteServer(build);
const one = await measure(memory, memory);
console.log(`memory store, answer -> wait answer, each: ${one.answers.map((x) => x.toFixed(1)).join(' ')} ms`);
row('answer posted -> the server\'s wait answer, memory store', one);

const redis = await redisServer();
const two = await measure(await noteServer(build, ['--redis', redis]), await noteServer(build, ['--redis', redis]));
console.log(`two servers on Redis, answer on one -> wait answer on the other, each: ${two.answers.map((x) => x.toFixed(1)).join(' ')} ms`);
row('answer posted on one server -> the wait answer on another, both on one Redis', two);

// --- app ---------------------------------------------------------------------------------
const arrived = await notifications('A secret you requested arrived');
const requests = [];
for (let i = 0; i < RUNS; i++) requests.push(await sealedRequest(memory));
const app = start(APP, ['--minimized'], profileEnv(PROBE, memory, { requests }));
await started(app);
await sleep(3000); // the watcher's first wait is held
const appMs = [];
for (const r of requests) {
  appMs.push(await arrived.after(() => postAnswer(memory, r)));
  await sleep(300);
}
await stop(app);
console.log(`answer -> notification, each: ${appMs.map((x) => x.toFixed(1)).join(' ')} ms`);
const n = stats(appMs);
console.log(`ROW|answer posted -> "A secret you requested arrived" on the bus, median of ${RUNS} (target < 1 s)|${span(n, 0)}|${span(one.a)} server's wait answer alone|${(n.median / Math.max(one.a.median, 0.1)).toFixed(1)}|`);

// --- idle CPU ----------------------------------------------------------------------------
// The window opened on "Request a secret…" from the tray and closed again, as after asking: the
// page, and its WebKit processes, are kept while hidden. Without it the hidden app lets its page go.
async function askedAndClosed() {
  await (await tray()).choose('Request a secret…');
  for (let t = 0; t < 200 && !(await shownWindow()); t++) await sleep(50);
  await sleep(2000); // the page loaded and painted
  await closeWindow();
}

// The requests really were waiting: one answered at the end is heard.
async function idleTicks(waiting, pageKept) {
  const list = [];
  for (let i = 0; i < waiting; i++) list.push(await sealedRequest(memory));
  const check = async () => waiting && arrived.after(() => postAnswer(memory, list[0]));
  const env = profileEnv(PROBE, memory, { requests: list });
  const prepare = pageKept ? askedAndClosed : undefined;
  const { ticks, switches, processes } = await idleCpu(APP, ['--minimized'], env, { settleMs: SETTLE_MS, cpuMs: CPU_MS, prepare, check });
  console.log(`idle hidden, page ${pageKept ? 'kept' : 'let go'}, ${waiting} requests waiting: ${ticks} ticks, ${switches} context switches in ${CPU_MS / 1000} s (${processes.join(', ')})`);
  if (pageKept && !processes.some((name) => name.startsWith('WebKit'))) throw new Error('no WebKit process while the page was kept');
  return ticks;
}
for (const [pageKept, how] of [[false, 'page let go (the app alone)'], [true, 'Ask view kept (app + WebKit processes)']]) {
  const none = await idleTicks(0, pageKept);
  const ten = await idleTicks(10, pageKept);
  console.log(`ROW|CPU idle hidden with 10 requests waiting, ${how}, over ${CPU_MS / 1000} s (target < 0.05 % of a core)|${corePercent(ten, CPU_MS)}|${corePercent(none, CPU_MS)} nothing waiting|${none ? (ten / none).toFixed(2) : ''}|`);
}
process.exit(0);
