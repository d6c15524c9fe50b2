// The real app's window under WebKitWebDriver: one driver and one app per call, both stopped
// when the test ends.
import { createServer } from 'node:net';
import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { appBinary, onTeardown, shotsDir, startProcess, trayItems, waitFor } from './support.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** An XPath for a button, link or label by its visible text. */
export const byText = (text, tag = '*') => `//${tag}[normalize-space()=${JSON.stringify(text)}]`;

/**
 * Starts the app under WebKitWebDriver with `env` added to its environment and `args` on its
 * command line, and returns the window driver.
 */
export async function launchApp(t, { env = {}, args = [] } = {}) {
  const port = await freePort();
  const driver = startProcess(t, 'WebKitWebDriver', [`--port=${port}`], { env: { ...process.env, ...env } });
  const base = `http://127.0.0.1:${port}`;

  async function call(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${json.value?.error} ${json.value?.message ?? ''}`);
    return json.value;
  }

  await waitFor(() => fetch(`${base}/status`).then((r) => r.ok), { what: 'WebKitWebDriver' });
  const session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: appBinary, args } } },
  });
  const s = `/session/${session.sessionId}`;
  let closed = false;
  onTeardown(t, async () => {
    if (!closed) await call('DELETE', s).catch(() => {});
    // The next test looks its app up on the bus, so this one must be gone first.
    await waitFor(async () => (await trayItems()).length === 0, { timeout: 10000, what: 'the app to exit' }).catch(() => {});
  });

  const find = async (xpath) => (await call('POST', `${s}/element`, { using: 'xpath', value: xpath }))[ELEMENT];
  const findAll = async (xpath) =>
    (await call('POST', `${s}/elements`, { using: 'xpath', value: xpath })).map((e) => e[ELEMENT]);

  const app = {
    /** Waits until `xpath` matches a displayed element and returns its id. */
    async waitFor(xpath, { timeout = 15000 } = {}) {
      return waitFor(
        async () => {
          for (const id of await findAll(xpath)) {
            if (await call('GET', `${s}/element/${id}/displayed`)) return id;
          }
          return null;
        },
        { timeout, what: `element ${xpath}` },
      );
    },
    async gone(xpath, { timeout = 15000 } = {}) {
      return waitFor(async () => (await findAll(xpath)).length === 0, { timeout, what: `no element ${xpath}` });
    },
    async click(xpath) {
      await call('POST', `${s}/element/${await app.waitFor(xpath)}/click`, {});
    },
    async type(xpath, text) {
      await call('POST', `${s}/element/${await app.waitFor(xpath)}/value`, { text });
    },
    async value(xpath) {
      return call('GET', `${s}/element/${await find(xpath)}/property/value`);
    },
    async property(xpath, name) {
      return call('GET', `${s}/element/${await find(xpath)}/property/${name}`);
    },
    async text(xpath) {
      return call('GET', `${s}/element/${await find(xpath)}/text`);
    },
    /** Runs `body` in the page; `arguments` are `args`. */
    execute(body, args = []) {
      return call('POST', `${s}/execute/sync`, { script: body, args });
    },
    /** Calls a core command through the page's bridge and returns its result. */
    invoke(name, args = {}) {
      return call('POST', `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          window.__HUSHLET__.invoke(arguments[0], arguments[1]).then(
            (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
        args: [name, args],
      }).then((r) => {
        if (!r.ok) throw new Error(r.error);
        return r.value;
      });
    },
    /** WebDriver key actions: `keys` are held in order, then released in reverse. */
    async chord(...keys) {
      const down = keys.map((value) => ({ type: 'keyDown', value }));
      const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
      await call('POST', `${s}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
      await call('DELETE', `${s}/actions`);
    },
    /** Saves a screenshot of the window as `<build>/screenshots/<name>.png` and returns the path. */
    async screenshot(name) {
      const png = await call('GET', `${s}/screenshot`);
      await mkdir(shotsDir, { recursive: true });
      const file = path.join(shotsDir, `${name}.png`);
      await writeFile(file, Buffer.from(png, 'base64'));
      return file;
    },
    async close() {
      closed = true;
      await call('DELETE', s).catch(() => {});
    },
  };
  return app;
}
