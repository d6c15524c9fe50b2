// A minimal W3C WebDriver client for WebKitWebDriver: just what the end-to-end tests use.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function childrenOf(ppid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === ppid) out.push(Number(d));
    } catch {}
  }
  return out;
}

// Polls `probe` until it returns a truthy value; that value, or an error after `timeout` ms.
export async function waitFor(probe, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

// One WebKitWebDriver process and one session on it. The driver starts `binary` with `args` in
// the environment `env`; everything the app writes to stderr is collected in `stderr`. `spawnDriver`
// starts the driver elsewhere (in another root's session): given the port, it returns the child.
export class Session {
  static async start({ binary, args = [], env = process.env, spawnDriver = undefined }) {
    const port = await freePort();
    const driver = spawnDriver ? spawnDriver(port)
      : spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const s = new Session(driver, `http://127.0.0.1:${port}`);
    try {
      await waitFor(() => fetch(`${s.base}/status`).then((r) => r.ok), { what: 'WebKitWebDriver' });
      const created = await s.request('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
      });
      s.id = created.sessionId;
      s.browserPids = childrenOf(driver.pid);
    } catch (e) {
      s.kill();
      throw e;
    }
    return s;
  }

  constructor(driver, base) {
    this.driver = driver;
    this.base = base;
    this.stderr = '';
    driver.stdout.on('data', () => {});
    driver.stderr.on('data', (d) => (this.stderr += d));
  }

  async request(method, path, body, timeout = 60000) {
    const res = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(timeout),
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  cmd(method, path, body) {
    return this.request(method, `/session/${this.id}${path}`, body);
  }

  // Runs a function body in the page; `arguments` holds `args`.
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // As execute; the script ends by calling arguments[arguments.length - 1](result).
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  async find(css) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return el[ELEMENT];
  }

  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  rect() {
    return this.cmd('GET', '/window/rect');
  }

  url() {
    return this.cmd('GET', '/url');
  }

  // Ends the session and the driver, and waits until the browser the driver started has exited,
  // so a following launch never meets it (a single-instance app would only reopen it).
  async close() {
    if (this.id) await this.request('DELETE', `/session/${this.id}`).catch(() => {});
    this.id = undefined;
    await this.kill();
    const alive = () => (this.browserPids ?? []).filter((pid) => fs.existsSync(`/proc/${pid}/stat`) &&
      !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')));
    await waitFor(() => alive().length === 0, { timeout: 10000, what: 'the browser to exit' }).catch(() => {
      for (const pid of alive()) process.kill(pid, 'SIGKILL');
    });
  }

  kill() {
    if (this.driver.exitCode !== null || this.driver.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      this.driver.once('exit', resolve);
      this.driver.kill('SIGTERM');
    });
  }
}
