// Start-up, idle memory and reopen time of hushlet-desktop against a bare GTK window holding a
// WebKit view of the same page (bench_startup_bare), measured in one run on one machine.
//
// Both programs run with the preloaded probe (libbench_startup_probe.so), which reports on a pipe
// when the view's first load finishes ("ready"), when the window maps and when an activation
// starts. Times are CLOCK_MONOTONIC from just before the exec. The app is the unmodified binary.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
// Optional: a comma-separated subset of startup,memory,reopen.
const phases = new Set((process.argv[3] ?? 'startup,memory,reopen').split(','));
const APP = path.join(build, 'src/hushlet-desktop');
const BARE = path.join(build, 'bench/startup/bench_startup_bare');
const PROBE = path.join(build, 'bench/startup/libbench_startup_probe.so');
const RUNS = 9;
const MEMORY_RUNS = 3;
const IDLE_MS = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const fmt = ({ min, median, max }, unit, digits = 0) =>
  `${median.toFixed(digits)} ${unit} (min ${min.toFixed(digits)}, max ${max.toFixed(digits)})`;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'hushlet-bench-'));
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_DATA_HOME: path.join(home, '.local/share'),
  XDG_CACHE_HOME: path.join(home, '.cache'),
  LD_PRELOAD: PROBE,
  HUSHLET_PROBE_FD: '3',
};

// Starts a program with the probe on fd 3. Its events arrive as { name, at } (ns since start).
function start(bin, args = []) {
  const started = now();
  const child = spawn(bin, args, { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const p = { child, started, events: [], stderr: '', waiters: [] };
  child.stderr.on('data', (d) => (p.stderr += d));
  let buf = '';
  child.stdio[3].on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const [name, ns] = buf.slice(0, nl).split(' ');
      buf = buf.slice(nl + 1);
      p.events.push({ name, at: BigInt(ns) });
      p.waiters = p.waiters.filter((w) => !w());
    }
  });
  p.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return p;
}

// The first event `name` at or after `after` (monotonic ns).
function event(p, name, after = 0n, timeout = 30000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const e = p.events.find((x) => x.name === name && x.at >= after);
      if (e) resolve(e.at);
      return !!e;
    };
    if (check()) return;
    p.waiters.push(check);
    setTimeout(() => reject(new Error(`no "${name}" from ${p.child.spawnfile} within ${timeout} ms\n${p.stderr}`)), timeout);
  });
}

async function stop(p) {
  p.child.kill('SIGTERM');
  await p.exited;
  await sleep(300);  // the WebKit processes follow their parent
}

function descendants(pid) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {}
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

function pssMiB(pid) {
  let kb = 0;
  const parts = [];
  for (const p of descendants(pid)) {
    try {
      const m = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      const comm = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      kb += Number(m[1]);
      parts.push(`${comm} ${(Number(m[1]) / 1024).toFixed(0)}`);
    } catch {}
  }
  return { mib: kb / 1024, parts: parts.join(', ') };
}

const programs = { app: APP, bare: BARE };

// Exec to the first finished page load, alternating the two programs, after one warm-up each.
async function startup() {
  const times = { app: [], bare: [] };
  for (let i = -1; i < RUNS; i++) {
    for (const which of ['app', 'bare']) {
      const p = start(programs[which]);
      const ready = await event(p, 'ready');
      await sleep(500);
      await stop(p);
      if (which === 'app') {
        const extra = p.stderr.split('\n').filter((l) => l && !l.startsWith('[hushlet] hotkey enabled:'));
        if (extra.length) console.log(`note: app stderr had extra lines: ${JSON.stringify(extra.slice(0, 3))}`);
      }
      if (i >= 0) times[which].push(ms(ready - p.started));
    }
  }
  return times;
}

// Total PSS of the program and every process it started, idle with its window hidden. The two run
// side by side, so both see the same sharing of library pages with whatever else the machine runs.
async function memory() {
  const sizes = { app: [], bare: [] };
  for (let i = 0; i < MEMORY_RUNS; i++) {
    const running = { app: start(APP, ['--minimized']), bare: start(BARE, ['--hide']) };
    await Promise.all(Object.values(running).map((p) => event(p, 'ready')));
    await sleep(IDLE_MS);
    for (const which of ['app', 'bare']) {
      const { mib, parts } = pssMiB(running[which].child.pid);
      console.log(`pss ${which} run ${i + 1}: ${mib.toFixed(1)} MiB (${parts})`);
      sizes[which].push(mib);
    }
    await Promise.all(Object.values(running).map(stop));
  }
  return sizes;
}

// A second launch while the app runs hidden: to the window's map, and from the activation to it.
async function reopen() {
  const total = [];
  const inApp = [];
  for (let i = 0; i < RUNS; i++) {
    const p = start(APP, ['--minimized']);
    await event(p, 'ready');
    await sleep(1000);
    const t0 = now();
    const second = start(APP);
    const mapped = await event(p, 'mapped', t0);
    const activated = await event(p, 'activate', t0);
    const { code } = await second.exited;
    if (code !== 0) throw new Error(`second launch exited ${code}`);
    total.push(ms(mapped - t0));
    inApp.push(ms(mapped - activated));
    await stop(p);
  }
  return { total, inApp };
}

for (const f of [APP, BARE, PROBE]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build the bench first`);

if (phases.has('startup')) {
const times = await startup();
console.log(`startup app ms: ${times.app.map((x) => x.toFixed(0)).join(' ')}`);
console.log(`startup bare ms: ${times.bare.map((x) => x.toFixed(0)).join(' ')}`);
const st = { app: stats(times.app), bare: stats(times.bare) };
console.log(`ROW|exec to first page load, median of ${RUNS}|${fmt(st.app, 'ms')}|${fmt(st.bare, 'ms')} bare GTK+WebKit||<= 1.10`);

}
if (phases.has('memory')) {
const sizes = await memory();
const mem = { app: stats(sizes.app), bare: stats(sizes.bare) };
console.log(`ROW|PSS app + WebKit processes, idle, hidden, median of ${MEMORY_RUNS}|${fmt(mem.app, 'MiB', 1)}|${fmt(mem.bare, 'MiB', 1)} bare GTK+WebKit||<= 0.8`);

}
if (phases.has('reopen')) {
const r = await reopen();
console.log(`reopen total ms: ${r.total.map((x) => x.toFixed(1)).join(' ')}`);
console.log(`reopen in-app ms: ${r.inApp.map((x) => x.toFixed(1)).join(' ')}`);
console.log(`ROW|reopen: activation to window mapped, median of ${RUNS}|${fmt(stats(r.inApp), 'ms', 1)}|30 ms budget||< 1`);
console.log(`ROW|reopen: second launch exec to window mapped, median of ${RUNS}|${fmt(stats(r.total), 'ms', 1)}|||`);
}
