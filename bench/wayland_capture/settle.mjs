// The settle before a typed Control+C on the real desktops (run as root, with the realdesk root
// built): how long after the desktop reports the hotkey up (Deactivated, or a second without a
// repeat) the user's other keys are still going up, and how late the report comes. The user's
// keys are released in both orders, 10 presses each (the injectors add 150 ms after each key).
//   node bench/wayland_capture/settle.mjs gnome|kde   (HUSHLET_BUILD_DIR, HUSHLET_REALDESK_ROOT)
import path from 'node:path';
import { buildDir, sleep } from '../../e2e/journeys/support.mjs';
import { KEY, startDesktop, waitFor } from '../../e2e/realdesk/desk.mjs';

const desktopName = process.argv[2] ?? 'gnome';
const probe = path.join(buildDir, 'tests/integration/portal/portal_hotkey_probe');
const gap = 40;
const orders = {
  'key first': [`-${KEY.K}`, `s${gap}`, `-${KEY.Alt}`, `s${gap}`, `-${KEY.Control}`],
  'modifiers first': [`-${KEY.Alt}`, `s${gap}`, `-${KEY.Control}`, `s${gap}`, `-${KEY.K}`],
};
const presses = 10;

// A stand-in for node:test's context: teardowns run at the end.
const teardowns = [];
const t = { after: (fn) => teardowns.push(fn), signal: undefined };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const desk = await startDesktop(t, desktopName);
  // The portal takes the app id only with its desktop file, whose program must exist.
  await desk.write('.local/share/applications/app.hushlet.Hushlet.desktop',
    `[Desktop Entry]\nType=Application\nName=Hushlet\nExec=${probe}\n`);
  const watch = desk.spawn(probe, ['Control+Alt+K', '--watch', '600']);
  if (desktopName === 'gnome') await desk.acceptShortcutDialog();
  await waitFor(() => watch.output.includes('registered'), { what: 'the probe bound', timeout: 60000 });
  if (!/^registered$/m.test(watch.output)) throw new Error(watch.output);
  for (const [order, releases] of Object.entries(orders)) {
    const late = [], held = [], spread = [];
    for (let i = 0; i < presses; ++i) {
      const seen = watch.output.length;
      const keys = await desk.keys(`+${KEY.Control}`, `+${KEY.Alt}`, `+${KEY.K}`, 's100', ...releases);
      await sleep(1500);
      const ups = [...watch.output.slice(seen).matchAll(/^\[(\d+)\.(\d+)\] hotkey up$/gm)]
        .map((m) => Number(m[1]) * 1000 + Number(m[2]));
      if (ups.length !== 1) throw new Error(`${order}: ${ups.length} releases reported`);
      const released = keys.filter((k) => !k.down).map((k) => k.at);
      const first = Math.min(...released), last = Math.max(...released);
      late.push(ups[0] - first);
      held.push(last - ups[0]);
      spread.push(last - first);
    }
    console.log(`${desktopName}, ${order}: up reported ${median(late)} ms after the first release ` +
      `(max ${Math.max(...late)}); the last key went up ${median(held)} ms after that report ` +
      `(max ${Math.max(...held)}); the injected releases spread over ${median(spread)} ms (asked: ${2 * gap})`);
  }
} finally {
  for (const fn of teardowns.reverse()) await fn();
}
