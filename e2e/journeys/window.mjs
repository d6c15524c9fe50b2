// The real app's window for the journeys: e2e/lib's WebKitWebDriver session, plus finding things
// the way a user does (by their text), typing, key presses and screenshots. Stopped when the test ends.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { findWindow, launchApp as launch } from '../lib/app.mjs';
import { onTeardown, shotsDir, trayItems, waitFor, xdotool } from './support.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const exec = promisify(execFile);

/** An XPath for an element by its visible text. */
export const byText = (text, tag = '*') => `//${tag}[normalize-space()=${JSON.stringify(text)}]`;

/**
 * Starts the app under WebKitWebDriver in `profile` (from freshProfile) with `env` added to its
 * environment and `args` on its command line.
 */
export async function launchApp(t, { profile, env = {}, args = [] } = {}) {
  const lib = await launch({ args, home: profile.home, env });
  const session = lib.session;
  onTeardown(t, async () => {
    await lib.close();
    // The next test looks its app up on the bus, so this one must be gone first.
    await waitFor(async () => (await trayItems()).length === 0, { timeout: 10000, what: 'the app to exit' }).catch(() => {});
  });

  const findAll = async (xpath) =>
    (await session.cmd('POST', '/elements', { using: 'xpath', value: xpath })).map((e) => e[ELEMENT]);
  const find = async (xpath) => (await session.cmd('POST', '/element', { using: 'xpath', value: xpath }))[ELEMENT];

  const app = {
    ...lib,
    /** Waits until `xpath` matches a displayed element and returns its id. */
    async waitFor(xpath, { timeout = 15000 } = {}) {
      return waitFor(
        async () => {
          for (const id of await findAll(xpath)) {
            if (await session.cmd('GET', `/element/${id}/displayed`)) return id;
          }
          return null;
        },
        { timeout, what: `element ${xpath}` },
      );
    },
    async click(xpath) {
      await session.cmd('POST', `/element/${await app.waitFor(xpath)}/click`, {});
    },
    /**
     * A real pointer click at the element's place on screen. For controls that hide the window:
     * the driver's own click waits for a paint that a hidden window never makes.
     */
    async clickOnScreen(xpath) {
      const rect = await session.cmd('GET', `/element/${await app.waitFor(xpath)}/rect`);
      const win = await findWindow();
      const x = Math.round(win.x + rect.x + rect.width / 2);
      const y = Math.round(win.y + rect.y + rect.height / 2);
      await xdotool('mousemove', '--sync', String(x), String(y), 'click', '1');
    },
    async type(xpath, text) {
      await session.cmd('POST', `/element/${await app.waitFor(xpath)}/value`, { text });
    },
    async value(xpath) {
      return session.cmd('GET', `/element/${await find(xpath)}/property/value`);
    },
    async property(xpath, name) {
      return session.cmd('GET', `/element/${await find(xpath)}/property/${name}`);
    },
    async text(xpath) {
      return session.cmd('GET', `/element/${await find(xpath)}/text`);
    },
    /** A core command through the page's bridge: its value, or a thrown failure text. */
    async command(name, args = {}) {
      const r = await lib.invoke(name, args);
      if (!r.ok) throw new Error(r.error);
      return r.value;
    },
    /**
     * Saves what the window shows on screen as `<build>/screenshots/<name>.png` and returns the
     * path. Taken from the X server rather than the driver, so it is what the user sees.
     */
    async screenshot(name) {
      // The window resizes to fit each view; a shot taken mid-resize shows it cut.
      let last = '';
      const win = await waitFor(async () => {
        const w = await findWindow();
        const now = JSON.stringify(w);
        const settled = w?.mapped && now === last && w;
        last = now;
        return settled;
      }, { interval: 250, what: 'the window size to settle' });
      await mkdir(shotsDir, { recursive: true });
      const file = path.join(shotsDir, `${name}.png`);
      await exec('import', ['-window', win.id, file], { timeout: 15000 });
      return file;
    },
  };
  return app;
}
