// The app idle in the tray against a bare GTK window with a WebKit view of the same page
// (bench_startup_bare --hide), side by side in one session:
//   memory  - total PSS of each program's processes 60 s after a --minimized start, CPU time and
//             context switches over the next 2 minutes, then PSS again 60 s after a hotkey share
//             whose window was closed (the page keeps its link) and CPU over 2 more minutes; the
//             app with its default release delay;
//   latency - with the release delay shortened (HUSHLET_PAGE_RELEASE_SECONDS), the first show
//             after a --minimized start, a reopen with the page alive, a reopen after the page was
//             released, and a hotkey capture to the link on the clipboard right after a --minimized
//             start and from the released state, beside one with the page alive; the first show
//             against the bare window made and loaded cold at a signal (bench_startup_bare --on-signal);
//   firstshow - that first show against the bare window's, quiet and under a fixed CPU load
//             (stress-ng --cpu BENCH_CPU_LOAD, 2 unless set), interleaved in each of BENCH_LATENCY_RUNS
//             rounds, with the load average beside each figure. Not in the default phases.
// Show times run from the activation to the window mapped with the page loaded (probe events).
import http from 'node:http';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  benchEnv, closeWindow, cpu, descendants, event, fmt, follow, ms, now, pssMiB, shownWindow, sleep, start as startWith, started,
  stats, stop, switchesBetween, until, xdotool,
} from '../lib/programs.mjs';

const build = path.resolve(process.argv[2] ?? process.env.HUSHLET_BUILD_DIR ?? 'build/release');
const phases = new Set((process.argv[3] ?? 'memory,latency').split(','));
const APP = path.join(build, 'src/hushlet-desktop');
const BARE = path.join(build, 'bench/startup/bench_startup_bare');
const PROBE = path.join(build, 'bench/startup/libbench_startup_probe.so');
// Built beside the first user of the capture harness: the integration tests, else bench/capture.
const SELECTION = ['tests/integration/x11', 'bench/capture']
  .map((d) => path.join(build, d, 'capture_selection_app'))
  .find((f) => fs.existsSync(f)) ?? path.join(build, 'bench/capture/capture_selection_app');
const WATCH = path.join(build, 'bench/idle/clipboard_watch');
const MEMORY_RUNS = Number(process.env.BENCH_IDLE_RUNS ?? 2);
const LATENCY_RUNS = Number(process.env.BENCH_LATENCY_RUNS ?? 5);
const SETTLE_MS = 60000;
const CPU_MS = 120000;
const RELEASE_S = 2; // the shortened release delay of the latency phase
const HOTKEY = 'ctrl+alt+k';

const run = promisify(execFile);
for (const f of [APP, BARE, PROBE, SELECTION, WATCH]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build the bench first`);

// The note server: answers every upload with a fresh id.
let notes = 0;
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ id: `bench${++notes}` }));
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
process.on('exit', () => server.close());

const env = benchEnv(PROBE, { HUSHLET_API_BASE: `http://127.0.0.1:${server.address().port}` });
const configDir = path.join(env.XDG_CONFIG_HOME, 'app.hushlet.Hushlet');
fs.mkdirSync(configDir, { recursive: true });
fs.writeFileSync(path.join(configDir, 'settings.json'), JSON.stringify({ enabled: true, hotkey: 'Control+Alt+K' }));
const start = (bin, args = [], extra = {}) => startWith(bin, args, { ...env, ...extra });

// The app is up with its hotkey once setup has written its start-up line.
async function startedWithHotkey(p) {
  await started(p);
  if (!p.stderr.includes('registered: true')) throw new Error(`the app could not register its hotkey:\n${p.stderr}`);
}

const clipboard = () => run('xclip', ['-o', '-selection', 'clipboard'], { timeout: 2000 }).then((r) => r.stdout, () => '');
const webProcesses = (p) =>
  descendants(p.child.pid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  }).length;

// A hotkey capture in another application: ms from the key's release to the link on the clipboard,
// as the clipboard watcher saw the change.
async function capture() {
  const before = await clipboard();
  const child = spawn(WATCH, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const watch = follow(child, child.stdout);
  const sel = spawn(SELECTION, ['the selected secret'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await event(watch, 'ready', 0n, 10000);
    await new Promise((resolve, reject) => {
      sel.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      setTimeout(() => reject(new Error('the selection app did not get focus')), 10000);
    });
    await xdotool('keydown', HOTKEY);
    await sleep(80);
    await xdotool('keyup', HOTKEY);
    const released = now();
    const link = await until(
      watch,
      () => watch.events.find((e) => e.name === 'clipboard' && e.text !== before && /\/n\/bench\d+/.test(e.text)),
      'link on the clipboard after the capture',
      12000,
    );
    return ms(link.at - released);
  } finally {
    sel.kill('SIGTERM');
    child.kill('SIGTERM');
  }
}

// The platform's own cold first show: a running bare GTK program with no WebKit process yet makes its
// window and view and loads the same page at a signal; ms from the signal to mapped with the page loaded.
async function bareFirstShow(parts = []) {
  const bare = start(BARE, ['--on-signal']);
  // Signalled once it listens (on a busy machine that can take longer than any fixed pause), then
  // left as long as the app is after its start-up line.
  await until(bare, () => bare.stderr.includes('waiting'), 'waiting line');
  await sleep(1000);
  const t0 = now();
  bare.child.kill('SIGUSR1');
  const ready = await event(bare, 'ready', t0);
  const mapped = await event(bare, 'mapped', t0);
  parts.push(`bare: loaded at ${ms(ready - t0).toFixed(0)}, mapped at ${ms(mapped - t0).toFixed(0)}`);
  await stop(bare);
  return ms((mapped > ready ? mapped : ready) - t0);
}

// A second launch: ms from the activation to the window mapped with the page loaded.
async function reopen(app) {
  const t0 = now();
  const second = start(APP);
  const activated = await event(app, 'activate', t0);
  const mapped = await event(app, 'mapped', t0);
  const { code } = await second.exited;
  if (code !== 0) throw new Error(`second launch exited ${code}`);
  // The page counts as ready when no load is under way: a load finished since the activation, or
  // none was needed.
  const loaded = app.events.filter((e) => e.name === 'ready').at(-1)?.at ?? 0n;
  const ready = loaded > t0 ? loaded : activated;
  return ms((mapped > ready ? mapped : ready) - activated);
}

async function memory() {
  const rows = {
    start: { app: [], bare: [] },
    share: { app: [], bare: [] },
    cpu: { app: [], bare: [] },
    cpuShared: { app: [], bare: [] },
  };
  for (let i = 0; i < MEMORY_RUNS; i++) {
    const bare = start(BARE, ['--hide']);
    const app = start(APP, ['--minimized']);
    await Promise.all([event(bare, 'ready'), startedWithHotkey(app)]);
    await sleep(SETTLE_MS);
    for (const [which, p] of [['app', app], ['bare', bare]]) {
      const { mib, parts } = pssMiB(p.child.pid);
      console.log(`pss after start, ${which} run ${i + 1}: ${mib.toFixed(1)} MiB (${parts})`);
      rows.start[which].push(mib);
    }
    await idleCpu(app, bare, rows.cpu, `cpu idle, run ${i + 1}`);

    const took = await capture();
    console.log(`share by hotkey, run ${i + 1}: link after ${took.toFixed(0)} ms`);
    for (let t = 0; t < 100 && !(await shownWindow()); t++) await sleep(50);
    await closeWindow();
    await sleep(SETTLE_MS);
    for (const [which, p] of [['app', app], ['bare', bare]]) {
      const { mib, parts } = pssMiB(p.child.pid);
      console.log(`pss after share and hide, ${which} run ${i + 1}: ${mib.toFixed(1)} MiB (${parts})`);
      rows.share[which].push(mib);
    }
    await idleCpu(app, bare, rows.cpuShared, `cpu idle after the share, run ${i + 1}`);
    await Promise.all([stop(app), stop(bare)]);
  }
  // The baseline is the bare window at its best in this session.
  const bareBest = Math.min(...rows.start.bare, ...rows.share.bare);
  const bareFmt = `${bareBest.toFixed(1)} MiB bare GTK+WebKit, best of ${2 * MEMORY_RUNS}`;
  const ratio = (x) => (x / bareBest).toFixed(2);
  const start60 = stats(rows.start.app);
  const share60 = stats(rows.share.app);
  console.log(`ROW|PSS idle hidden, 60 s after --minimized start, median of ${MEMORY_RUNS}|${fmt(start60, 'MiB', 1)}|${bareFmt}|${ratio(start60.median)}|<= 0.4`);
  console.log(`ROW|PSS idle hidden, 60 s after a hotkey share and close, median of ${MEMORY_RUNS}|${fmt(share60, 'MiB', 1)}|${bareFmt}|${ratio(share60.median)}|<= 0.4`);

  cpuRows(rows.cpu, 'after --minimized start');
  cpuRows(rows.cpuShared, 'after a share and close, the page kept');
}

// CPU time and context switches of both programs over CPU_MS, idle.
async function idleCpu(app, bare, into, label) {
  const before = { app: cpu(app.child.pid), bare: cpu(bare.child.pid) };
  await sleep(CPU_MS);
  for (const [which, p] of [['app', app], ['bare', bare]]) {
    const after = cpu(p.child.pid);
    const ticks = after.ticks - before[which].ticks;
    const switches = switchesBetween(before[which], after);
    console.log(`${label}, ${which}: ${ticks} ticks, ${switches} context switches in ${CPU_MS / 1000} s`);
    into[which].push({ ticks, switches });
  }
}

function cpuRows(rows, when) {
  const ticks = (which) => stats(rows[which].map((c) => c.ticks));
  const switches = (which) => stats(rows[which].map((c) => c.switches));
  // Percent of one core: ticks are 10 ms.
  const pct = (t) => `${((t * 10) / CPU_MS * 100).toFixed(3)} % of a core (${t} ticks)`;
  const appTicks = ticks('app').median;
  const bareTicks = ticks('bare').median;
  console.log(`ROW|CPU idle hidden ${when}, over ${CPU_MS / 1000} s (from /proc, all processes), median of ${MEMORY_RUNS}|${pct(appTicks)}|${pct(bareTicks)} bare GTK+WebKit|${bareTicks ? (appTicks / bareTicks).toFixed(2) : ''}|`);
  console.log(`ROW|context switches idle hidden ${when}, over ${CPU_MS / 1000} s, median of ${MEMORY_RUNS}|${switches('app').median}|${switches('bare').median} bare GTK+WebKit||`);
}

// The first show, app and bare window alike, quiet and beside `stress-ng --cpu N`, in rounds.
async function firstShow() {
  const workers = Number(process.env.BENCH_CPU_LOAD ?? 2);
  const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const appFirstShow = async (parts) => {
    const app = start(APP, ['--minimized'], { HUSHLET_PAGE_RELEASE_SECONDS: String(RELEASE_S) });
    await startedWithHotkey(app);
    await sleep(1000);
    const t0 = now();
    const took = await reopen(app);
    const at = (name) => app.events.find((e) => e.name === name && e.at >= t0)?.at;
    const activated = at('activate');
    const loaded = at('ready');  // none when the page was in before the activation
    parts.push(`app: loaded at ${loaded ? ms(loaded - activated).toFixed(0) : '(before)'}, mapped at ${ms(at('mapped') - activated).toFixed(0)}`);
    await closeWindow();
    await stop(app);
    return took;
  };
  const r = { quiet: { app: [], bare: [] }, loaded: { app: [], bare: [] } };
  const loads = { quiet: [], loaded: [] };
  for (let i = 0; i < LATENCY_RUNS; i++) {
    for (const mode of ['quiet', 'loaded']) {
      const stress = mode === 'loaded' ? spawn('stress-ng', ['--cpu', String(workers), '--quiet'], { stdio: 'ignore' }) : null;
      const spawned = stress && new Promise((resolve, reject) => {
        stress.once('spawn', resolve);
        stress.once('error', () => reject(new Error('stress-ng is missing: install it (scripts/bootstrap)')));
      });
      try {
        if (spawned) await spawned;
        await sleep(mode === 'loaded' ? 3000 : 500);
        // Which goes first alternates, so neither always meets a machine just warmed by the other.
        const order = i % 2 ? ['app', 'bare'] : ['bare', 'app'];
        const parts = [];
        for (const which of order) r[mode][which].push(which === 'app' ? await appFirstShow(parts) : await bareFirstShow(parts));
        loads[mode].push(loadavg());
        console.log(`  ms from the activation (app) or the signal (bare): ${parts.join('; ')}`);
      } finally {
        if (stress) {
          stress.kill('SIGTERM');
          await new Promise((resolve) => (stress.exitCode !== null ? resolve() : stress.once('exit', resolve)));
        }
      }
      console.log(`first show round ${i + 1}, ${mode}: app ${r[mode].app.at(-1).toFixed(0)} ms, bare ${r[mode].bare.at(-1).toFixed(0)} ms (load ${loads[mode].at(-1)})`);
    }
  }
  for (const mode of ['quiet', 'loaded']) {
    const app = stats(r[mode].app);
    const bare = stats(r[mode].bare);
    const what = mode === 'quiet' ? 'quiet' : `beside stress-ng --cpu ${workers}`;
    console.log(`ROW|first show after --minimized start, ${what} (load ${loads[mode].join(' / ')}), median of ${LATENCY_RUNS}|${fmt(app, 'ms', 1)}|${fmt(bare, 'ms', 1)} bare GTK+WebKit made and loaded on demand|${(app.median / bare.median).toFixed(2)}|<= 1.2`);
  }
}

async function latency() {
  const r = { first: [], bareFirst: [], alive: [], recreate: [], captureFresh: [], captureGone: [], captureAlive: [] };
  for (let i = 0; i < LATENCY_RUNS; i++) {
    r.bareFirst.push(await bareFirstShow());
    // A capture as the first thing after a login start: no page was made yet.
    const fresh = start(APP, ['--minimized']);
    await startedWithHotkey(fresh);
    await sleep(1000);
    r.captureFresh.push(await capture());
    for (let t = 0; t < 100 && !(await shownWindow()); t++) await sleep(50);
    await stop(fresh);

    const app = start(APP, ['--minimized'], { HUSHLET_PAGE_RELEASE_SECONDS: String(RELEASE_S) });
    await startedWithHotkey(app);
    await sleep(1000);
    r.first.push(await reopen(app));
    await closeWindow();
    await sleep(300);
    r.alive.push(await reopen(app));
    await closeWindow();
    await sleep(RELEASE_S * 1000 + 1500);
    const gone = webProcesses(app) === 0;
    r.recreate.push(await reopen(app));
    await closeWindow();
    await sleep(RELEASE_S * 1000 + 1500);
    r.captureGone.push(await capture());
    for (let t = 0; t < 100 && !(await shownWindow()); t++) await sleep(50);
    await closeWindow();
    await sleep(300);
    r.captureAlive.push(await capture());
    console.log(`latency run ${i + 1}: first show ${r.first.at(-1).toFixed(1)} ms (bare ${r.bareFirst.at(-1).toFixed(1)} ms), reopen ${r.alive.at(-1).toFixed(1)} ms, ` +
      `after release ${r.recreate.at(-1).toFixed(1)} ms (web process ${gone ? 'gone' : 'still there'}), ` +
      `capture ${r.captureFresh.at(-1).toFixed(0)} ms after start / ${r.captureGone.at(-1).toFixed(0)} ms released / ` +
      `${r.captureAlive.at(-1).toFixed(0)} ms alive`);
    await stop(app);
  }
  const alive = stats(r.alive);
  console.log(`ROW|reopen with the page alive: activation to window mapped, median of ${LATENCY_RUNS}|${fmt(alive, 'ms', 1)}|30 ms budget||< 1`);
  console.log(`ROW|first show after --minimized start: activation to mapped with the page loaded, median of ${LATENCY_RUNS}|${fmt(stats(r.first), 'ms', 1)}|300 ms budget||<= 1`);
  const bare = stats(r.bareFirst);
  console.log(`ROW|first show after --minimized start, against a bare GTK+WebKit window made and loaded on demand, median of ${LATENCY_RUNS}|${fmt(stats(r.first), 'ms', 1)}|${fmt(bare, 'ms', 1)} bare GTK+WebKit||<= 1.1`);
  console.log(`ROW|reopen after the page was released: activation to mapped with the page loaded, median of ${LATENCY_RUNS}|${fmt(stats(r.recreate), 'ms', 1)}|300 ms budget||<= 1`);
  const gone = stats(r.captureGone);
  const hot = stats(r.captureAlive);
  const fresh = stats(r.captureFresh);
  console.log(`ROW|hotkey capture to link on the clipboard, 1 s after a --minimized start, median of ${LATENCY_RUNS}|${fmt(fresh, 'ms')}|${fmt(hot, 'ms')} with the page alive||`);
  console.log(`ROW|hotkey capture: added latency after a --minimized start, median of ${LATENCY_RUNS}|${(fresh.median - hot.median).toFixed(0)} ms|400 ms budget||<= 1`);
  console.log(`ROW|hotkey capture to link on the clipboard, page released, median of ${LATENCY_RUNS}|${fmt(gone, 'ms')}|${fmt(hot, 'ms')} with the page alive||`);
  console.log(`ROW|hotkey capture: added latency of a released page, median of ${LATENCY_RUNS}|${(gone.median - hot.median).toFixed(0)} ms|400 ms budget||<= 1`);
}

if (phases.has('firstshow')) await firstShow();
if (phases.has('latency')) await latency();
if (phases.has('memory')) await memory();
process.exit(0);
