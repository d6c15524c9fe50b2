// What the app benchmarks share: starting a program with the preloaded probe (bench/startup/probe.c)
// reporting on fd 3, waiting for its events, and reading the processes it started from /proc.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { appEnv, freshHome } from '../../e2e/lib/app.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const now = () => process.hrtime.bigint();
export const ms = (ns) => Number(ns) / 1e6;

export const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return { min: s[0], median: s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2, max: s[s.length - 1] };
};
export const fmt = ({ min, median, max }, unit, digits = 0) =>
  `${median.toFixed(digits)} ${unit} (min ${min.toFixed(digits)}, max ${max.toFixed(digits)})`;

// The environment for a benchmarked program: the end-to-end tests' fresh home (removed at exit)
// and the probe preloaded to report on fd 3.
export const benchEnv = (probe, extra = {}) =>
  appEnv(freshHome(), { LD_PRELOAD: probe, HUSHLET_PROBE_FD: '3', ...extra });

// Starts `bin` with the probe on fd 3. Its events arrive as { name, at } (monotonic ns).
export function start(bin, args, env) {
  const started = now();
  const child = spawn(bin, args, { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  return follow(child, child.stdio[3], started);
}

// A started program whose `events` stream writes lines "<name> <monotonic ns>[ <text>]"; each
// becomes { name, at, text } in p.events, and each event or stderr chunk wakes p's waiters.
export function follow(child, events, started = now()) {
  const p = { child, started, events: [], stderr: '', waiters: [] };
  const wake = () => {
    p.waiters = p.waiters.filter((w) => !w());
  };
  child.stderr.on('data', (d) => {
    p.stderr += d;
    wake();
  });
  let buf = '';
  events.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const [name, ns, ...text] = buf.slice(0, nl).split(' ');
      buf = buf.slice(nl + 1);
      p.events.push({ name, at: BigInt(ns), text: text.join(' ') });
      wake();
    }
  });
  p.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return p;
}

// Resolves once `check()` gives a value, re-checked on each event and each stderr chunk from `p`.
export function until(p, check, what, timeout = 30000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} from ${p.child.spawnfile} within ${timeout} ms\n${p.stderr}`)), timeout);
    const probe = () => {
      const v = check();
      if (v === undefined || v === null || v === false) return false;
      clearTimeout(timer);
      resolve(v);
      return true;
    };
    if (!probe()) p.waiters.push(probe);
  });
}

// The app has run its setup: its start-up line is on stderr.
export const started = (p) => until(p, () => p.stderr.includes('[hushlet] hotkey enabled:'), 'start-up line');

// The first event `name` at or after `after` (monotonic ns).
export const event = (p, name, after = 0n, timeout = 30000) =>
  until(p, () => p.events.find((x) => x.name === name && x.at >= after)?.at, `"${name}"`, timeout);

export async function stop(p) {
  p.child.kill('SIGTERM');
  await p.exited;
  await sleep(300); // the WebKit processes follow their parent
}

// The process and every process it started, by pid.
export function descendants(pid) {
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

// Total PSS of the process tree, with each process's share by name.
export function pssMiB(pid) {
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

// CPU time (user + system, clock ticks) and context switches (voluntary + involuntary, every
// thread, also by thread id in `byThread`) of the process tree now. Ticks are 10 ms on this kernel.
export function cpu(pid) {
  let ticks = 0;
  let switches = 0;
  const byThread = new Map();
  for (const p of descendants(pid)) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
      for (const t of fs.readdirSync(`/proc/${p}/task`)) {
        const status = fs.readFileSync(`/proc/${p}/task/${t}/status`, 'utf8');
        let n = 0;
        for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) n += Number(m[1]);
        switches += n;
        byThread.set(t, n);
      }
    } catch {}
  }
  return { ticks, switches, byThread };
}

// Context switches between two cpu() samples, by the threads alive at the second: a thread that
// ended in between takes its count with it, which would make a plain difference of sums negative.
export const switchesBetween = (before, after) =>
  [...after.byThread].reduce((sum, [t, n]) => sum + n - (before.byThread.get(t) ?? 0), 0);

const exec = promisify(execFile);
export const xdotool = (...args) => exec('xdotool', args).then((r) => r.stdout);

// The app's window when it is on screen ("Hushlet", mapped), else null.
export async function shownWindow() {
  const ids = await xdotool('search', '--onlyvisible', '--name', '^Hushlet$').catch(() => '');
  return ids.trim().split('\n').filter(Boolean)[0] ?? null;
}

// Hides the app's window as a user closing it does: a close request from the window manager.
export async function closeWindow() {
  const id = await shownWindow();
  if (!id) throw new Error('the window is not shown');
  await xdotool('windowactivate', '--sync', id);
  await xdotool('key', 'alt+F4');
  for (let i = 0; i < 100 && (await shownWindow()); i++) await sleep(50);
  if (await shownWindow()) throw new Error('the window did not hide');
}

// CPU of `bin` (and every process it starts) left alone: started, `settleMs` to settle, then the
// ticks and context switches over `cpuMs`, and the names of the processes counted. `prepare(p)`
// runs once it has started (to bring it into the state measured); `check(p)` after the measure,
// while it still runs (to show it was doing what was measured).
export async function idleCpu(bin, args, env, { settleMs, cpuMs, prepare, check }) {
  const p = start(bin, args, env);
  await started(p);
  await prepare?.(p);
  await sleep(settleMs);
  const before = cpu(p.child.pid);
  await sleep(cpuMs);
  const after = cpu(p.child.pid);
  // A program that died idles for free.
  if (p.child.exitCode !== null || p.child.signalCode !== null) throw new Error(`${bin} exited while measured\n${p.stderr}`);
  const processes = descendants(p.child.pid).map((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return String(pid);
    }
  });
  await check?.(p);
  await stop(p);
  return { ticks: after.ticks - before.ticks, switches: switchesBetween(before, after), processes };
}

// `ticks` over `cpuMs` as a share of one core.
export const corePercent = (ticks, cpuMs) => `${((ticks * 10) / cpuMs * 100).toFixed(3)} % of a core (${ticks} ticks)`;
