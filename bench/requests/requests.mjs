// Request answers, measured against the real note server on loopback: an answer posted
// (POST /api/requests/{id}/answer) to the answer of a receipt wait this script holds on the
// request, median of RUNS, against the same wait on a note that is opened, in the same run. Once
// with the memory store (one server), once with two servers on one Redis (the answer posted to
// one, the wait held by the other: the wake-up crosses pub/sub).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { now, ms, sleep, stats } from '../lib/programs.mjs';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
const SERVER = path.join(build, 'tools/noteserver/hushlet-noteserver');
const RUNS = Number(process.env.BENCH_REQUEST_RUNS ?? 20);
if (!fs.existsSync(SERVER)) throw new Error(`missing ${SERVER}: build the bench first`);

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

// Without the rate limit: some 80 requests a minute from this one address.
async function noteServer(extra = []) {
  const child = spawn(SERVER, ['--port', '0', '--rate-limit', '0', '--access-log', 'off', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  return waitFor(child, /listening on (http:\/\/\S+)/, 'the note server');
}

async function redisServer() {
  const port = await freePort();
  const child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'], { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(child);
  await waitFor(child, /(Ready to accept connections)/, 'redis-server');
  return `127.0.0.1:${port}`;
}

const b64 = (n) => randomBytes(n).toString('base64url');
const post = (url, body) => fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

async function created(res) {
  const body = await res.json();
  if (res.status !== 201) throw new Error(`create answered ${res.status} ${JSON.stringify(body)}`);
  return body;
}

// One timing: `change` (on `on`) to the answer of a wait held on `waitOn`, with the state expected.
async function once(waitOn, item, change, state) {
  const waiting = post(`${waitOn}/api/receipts/wait`, { notes: [item] }).then(async (r) => ({ status: r.status, body: await r.json(), at: now() }));
  await sleep(150); // the wait is held
  const t0 = now();
  const res = await change();
  await res.arrayBuffer();
  const answer = await waiting;
  if (answer.status !== 200 || answer.body.notes?.[0]?.state !== state)
    throw new Error(`the wait answered ${answer.status} ${JSON.stringify(answer.body)} (change: ${res.status})`);
  return ms(answer.at - t0);
}

async function measure(postTo, waitOn) {
  const answers = [];
  const opens = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await created(await post(`${postTo}/api/requests`, { ttlSeconds: 3600 }));
    const blob = JSON.stringify({ v: 1, alg: 'ECDH-P256-HKDF-SHA256-A256GCM', epk: b64(65), iv: b64(12), ciphertext: b64(48) });
    answers.push(await once(waitOn, { id: r.id, receipt: r.receipt, kind: 'request' }, () => post(`${postTo}/api/requests/${r.id}/answer`, { blob }), 'answered'));
    const n = await created(await post(`${postTo}/api/notes`, { blob: { v: 1, hasPassword: false, ciphertext: b64(48) }, ttlSeconds: 3600 }));
    opens.push(await once(waitOn, { id: n.id, receipt: n.receipt }, () => fetch(`${postTo}/api/notes/${n.id}/open`, { method: 'POST' }), 'opened'));
  }
  return { a: stats(answers), o: stats(opens), answers };
}

const row = (figure, { a, o }) =>
  console.log(`ROW|${figure}, median of ${RUNS}|${a.median.toFixed(1)} ms (${a.min.toFixed(1)}–${a.max.toFixed(1)})|${o.median.toFixed(1)} ms (${o.min.toFixed(1)}–${o.max.toFixed(1)}) a note's open, same wait|${(a.median / Math.max(o.median, 0.1)).toFixed(2)}|< 1 s to the app's notification (bench/receipts)|`);

const memory = await noteServer();
const one = await measure(memory, memory);
console.log(`memory store, answer -> wait answer, each: ${one.answers.map((x) => x.toFixed(1)).join(' ')} ms`);
row('answer posted -> the server\'s wait answer, memory store', one);

const redis = await redisServer();
const a = await noteServer(['--redis', redis]);
const b = await noteServer(['--redis', redis]);
const two = await measure(a, b);
console.log(`two servers on Redis, answer on one -> wait answer on the other, each: ${two.answers.map((x) => x.toFixed(1)).join(' ')} ms`);
row('answer posted on one server -> the wait answer on another, both on one Redis', two);
process.exit(0);
