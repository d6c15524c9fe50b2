// The hotkey capture on the real desktops against X11, the same app build throughout: ms to the
// link on the clipboard from the hotkey's press and from its last key going up (the keys are held
// 100 ms), 20 presses each. Where the fresh primary selection serves, the capture starts at the
// press, so its link may come before the release; the keystroke route types Control+C only once
// the keys are up. The user's text sits selected in a GTK field (native Wayland on the desktops),
// made afresh for each press; the note server is the real one.
//   node bench/wayland_capture/desktops.mjs x11|x11-keystroke   (inside tests/support/with-headless-session)
//   node bench/wayland_capture/desktops.mjs gnome|kde           (as root, with the realdesk root built)
// x11-keystroke: the field does not make its selection the primary one, so the capture copies it.
// Prints "fromPress_median_ms=", "fromRelease_median_ms=" and each press's figures.
import path from 'node:path';
import { buildDir, appBinary, freshProfile, startNoteServer, startProcess, sleep, waitFor, xdotool } from '../../e2e/journeys/support.mjs';

const where = process.argv[2] ?? 'x11';
const presses = Number(process.env.BENCH_PRESSES ?? 20);
const watcher = path.join(buildDir, 'bench/idle/clipboard_watch');
const selectionBinary = process.env.HUSHLET_SELECTION_APP ?? path.join(buildDir, 'tests/integration/x11/capture_selection_app');
const settings = { enabled: true, hotkey: 'Control+Alt+K' };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// A stand-in for node:test's context: teardowns run at the end.
const ends = [];
const t = { after: (fn) => ends.push(fn), signal: undefined };

// Each change of the clipboard's owner as { at (monotonic ms), text }: the X watcher stamps its own
// events; wl-paste's are stamped as they arrive.
function clipboardChanges(child, stamped) {
  const changes = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (stamped) {
        const m = /^clipboard (\d+) (.*)$/.exec(line);
        if (m) changes.push({ at: Number(m[1]) / 1e6, text: m[2] });
      } else {
        changes.push({ at: nowMs(), text: line });
      }
    }
  });
  return changes;
}

// One press first, not counted: it brings up the page that a --minimized start has not made yet.
async function measure(press, changes) {
  const latency = [];
  for (let i = -1; i < presses; ++i) {
    const seen = changes.length;
    const { pressed, released } = await press();
    const link = await waitFor(() => changes.slice(seen).find((c) => c.text.includes('/n/')),
      { what: `the link on the clipboard (press ${i + 1})`, timeout: 20000 });
    if (i >= 0) latency.push({ fromPress: link.at - pressed, fromRelease: link.at - released });
    await sleep(700);
  }
  return latency;
}

async function onX11(keystroke) {
  const profile = await freshProfile(t);
  await profile.writeSettings(settings);
  const server = await startNoteServer(t);
  const env = { ...process.env, ...profile.env, HUSHLET_API_BASE: server.base, NO_AT_BRIDGE: '1' };
  const app = startProcess(t, appBinary, ['--minimized'], { env });
  await waitFor(() => app.output.includes('[hushlet] hotkey enabled'), { what: 'the start-up line', timeout: 60000 });
  const watch = startProcess(t, watcher, [], { env });
  const changes = clipboardChanges(watch, true);
  await waitFor(() => watch.stdoutText.includes('ready'), { what: 'the clipboard watcher' });
  let entry = null;
  return measure(async () => {
    if (entry) {
      entry.kill();
      await entry.exited;
    }
    const text = `the selected secret ${Date.now()}`;
    entry = startProcess(t, selectionBinary, keystroke ? [text, '--not-primary'] : [text], { env });
    await waitFor(() => entry.stdoutText.includes('ready'), { what: 'the selection app focused' });
    // The field's program just started: let it settle, or the first route to ask it for the
    // selection waits on its start-up instead.
    await sleep(500);
    await xdotool('keydown', 'ctrl+alt+k');
    const pressed = nowMs();
    await sleep(100);
    await xdotool('keyup', 'ctrl+alt+k');
    return { pressed, released: nowMs() };
  }, changes);
}

async function onDesktop(name) {
  const { KEY, selectionApp, startDesktop } = await import('../../e2e/realdesk/desk.mjs');
  const desk = await startDesktop(t, name);
  const server = await startNoteServer(t);
  await desk.write('.config/app.hushlet.Hushlet/settings.json', JSON.stringify(settings));
  await desk.write('.local/share/applications/app.hushlet.Hushlet.desktop',
    `[Desktop Entry]\nType=Application\nName=Hushlet\nExec=${appBinary}\nTerminal=false\n`);
  const app = desk.spawn(appBinary, ['--minimized'], { env: { HUSHLET_API_BASE: server.base, NO_AT_BRIDGE: '1' } });
  await waitFor(() => app.output.includes('[hushlet] hotkey enabled'), { what: 'the start-up line', timeout: 60000 });
  if (name === 'gnome') await desk.acceptShortcutDialog();
  await sleep(3000);
  // GNOME hands the clipboard to Xwayland, where the X watcher sees it; KWin offers data-control.
  const watch = name === 'gnome' ? desk.spawn(watcher) : desk.spawn('wl-paste', ['--watch', 'sh', '-c', 'tr "\\n" " "; echo']);
  const changes = clipboardChanges(watch, name === 'gnome');
  if (name === 'gnome') await waitFor(() => watch.stdoutText.includes('ready'), { what: 'the clipboard watcher' });
  await sleep(1000);
  let entry = null;
  return measure(async () => {
    // A fresh selection each time: the app takes a primary selection only if it changed lately.
    if (entry) {
      entry.kill();
      await entry.exited;
    }
    entry = await selectionApp(desk, selectionBinary, `the selected secret ${Date.now()}`);
    const keys = await desk.keys(`+${KEY.Control}`, `+${KEY.Alt}`, `+${KEY.K}`, 's100', `-${KEY.K}`, `-${KEY.Alt}`, `-${KEY.Control}`);
    return {
      pressed: keys.find((k) => k.down && k.code === KEY.K).at,
      released: Math.max(...keys.filter((k) => !k.down).map((k) => k.at)),
    };
  }, changes);
}

try {
  const latency = where.startsWith('x11') ? await onX11(where === 'x11-keystroke') : await onDesktop(where);
  for (const key of ['fromPress', 'fromRelease']) {
    const xs = latency.map((l) => l[key]);
    console.log(`${where}, ${key}: ${xs.map((x) => x.toFixed(0)).join(' ')} ms`);
    console.log(`${key}_median_ms=${median(xs).toFixed(1)}`);
  }
} finally {
  for (const fn of ends.reverse()) await fn();
}
