// Start-up, idle memory and reopen time of hushlet-desktop against a bare GTK window holding a
// WebKit view of the same page (bench_startup_bare), measured in one run on one machine.
//
// Both programs run with the preloaded probe (libbench_startup_probe.so), which reports on a pipe
// when the view's first load finishes ("ready"), when the window maps and when an activation
// starts. Times are CLOCK_MONOTONIC from just before the exec. The app is the unmodified binary.
import fs from 'node:fs';
import path from 'node:path';

import {
  benchEnv, closeWindow, event, fmt, ms, now, pssMiB, sleep, start as startWith, started, stats, stop,
} from '../lib/programs.mjs';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
// Optional: a comma-separated subset of startup,memory,reopen.
const phases = new Set((process.argv[3] ?? 'startup,memory,reopen').split(','));
const APP = path.join(build, 'src/hushlet-desktop');
const BARE = path.join(build, 'bench/startup/bench_startup_bare');
const PROBE = path.join(build, 'bench/startup/libbench_startup_probe.so');
const RUNS = 9;
const MEMORY_RUNS = 3;
const IDLE_MS = 5000;

const env = benchEnv(PROBE);
const start = (bin, args = []) => startWith(bin, args, env);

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
    // A hidden start makes no page, so the app is ready once its setup has run.
    await Promise.all([started(running.app), event(running.bare, 'ready')]);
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
    // The page is made at the first show; this reopen finds it loaded, as after any later hide.
    const p = start(APP, ['--minimized']);
    await started(p);
    const first = start(APP);
    await event(p, 'mapped');
    await first.exited;
    await closeWindow();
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
