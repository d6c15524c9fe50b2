// session: --notifications
// The shell end to end: start-up, the window's life, the bridge and its permission set, the page's
// security policy and its links, all through the real binary and its real page.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { freshHome, isAlive, launchAgain, launchApp, sleep, waitFor, windowPid } from './lib/app.mjs';

const run = promisify(execFile);

// A loopback server that records every request and answers note uploads slowly.
async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body });
      setTimeout(() => {
        res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
        res.end(JSON.stringify({ id: 'note-1' }));
      }, req.url === '/api/notes' ? 400 : 0);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, requests, base: `http://127.0.0.1:${server.address().port}` };
}

// An xdg-open that only writes down what it was asked to open.
function stubOpener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hushlet-opener-'));
  const log = path.join(dir, 'opened');
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

describe('a running app', () => {
  let app, server, opener;

  before(async () => {
    server = await startServer();
    opener = stubOpener();
    app = await launchApp({
      env: { HUSHLET_API_BASE: server.base, PATH: `${opener.dir}:${process.env.PATH}` },
    });
  });
  after(async () => {
    await app?.close();
    server?.server.close();
  });

  test('writes the start-up line for a fresh home and shows its window', async () => {
    await waitFor(() => app.stderr().includes('[hushlet] '), { what: 'the start-up line' });
    const lines = app.stderr().split('\n').filter((l) => l.startsWith('[hushlet]'));
    assert.deepEqual(lines, ['[hushlet] hotkey enabled: false, combo: None, registered: false']);
    const win = await waitFor(async () => (await app.window())?.mapped && app.window(), { what: 'a mapped window' });
    assert.ok(win.width > 0 && win.height > 0);
    assert.equal(await app.execute('return document.title;'), 'Hushlet');
    assert.equal((await app.session.url()), 'hushlet://localhost/index.html');
  });

  test('refuses calls that do not carry the request key', async () => {
    for (const key of ['0'.repeat(64), '', undefined]) {
      // The native reply is JSON text.
      const reply = JSON.parse(await app.executeAsync(
        `const [key, done] = arguments;
         window.webkit.messageHandlers.hushlet.postMessage({ key, name: 'show_main_window', args: {} }).then(done, (e) => done(String(e)));`,
        [key],
      ));
      assert.equal(reply.ok, false, `key ${key}`);
      assert.match(reply.error, /refused/);
    }
    const global = await app.execute(
      `const h = window.__HUSHLET__;
       return { frozen: Object.isFrozen(h), keyBits: h.key.length * 4, keys: Object.keys(h).sort(),
                hotkeysSupported: h.hotkeysSupported };`,
    );
    // An X11 session always has key grabs.
    assert.deepEqual(global, {
      frozen: true, keyBits: 256, keys: ['hotkeysSupported', 'invoke', 'keepWhile', 'key', 'listen'],
      hotkeysSupported: true,
    });
  });

  test('fails unknown commands and refuses services outside the permission set, as plain text', async () => {
    assert.deepEqual(await app.invoke('nope'), { ok: false, error: 'Command nope not found', type: 'string' });
    for (const name of ['window.show', 'window.close', 'clipboard.read_text', 'global_shortcut.register',
      'autostart.enable']) {
      assert.deepEqual(await app.invoke(name), {
        ok: false, error: `Command ${name} not allowed by ACL`, type: 'string',
      });
    }
    const win = await app.window();
    assert.ok(win.mapped, 'a refused window.close or window.show did nothing');
  });

  test('runs the services the page is allowed', async () => {
    // The page's own width: a narrower window reflows the page, whose sizer then fits the window
    // back to its content within milliseconds, racing the size check below.
    assert.deepEqual(await app.invoke('window.set_size', { width: 440, height: 200 }), { ok: true, value: null });
    await waitFor(async () => {
      const w = await app.window();
      return w.width === 440 && w.height === 200;
    }, { what: 'the window to shrink to 440×200' });
    assert.deepEqual(await app.invoke('window.inner_size'), { ok: true, value: { width: 440, height: 200 } });
    await app.invoke('window.set_size', { width: 440, height: 470 });

    assert.deepEqual(await app.invoke('clipboard.write_text', { text: 'https://n.example/n/1#key' }),
      { ok: true, value: null });
    const { stdout: targets } = await run('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS']);
    assert.match(targets, /x-kde-passwordManagerHint/);
    const { stdout: text } = await run('xclip', ['-o', '-selection', 'clipboard']);
    assert.equal(text, 'https://n.example/n/1#key');

    assert.deepEqual(await app.invoke('notification.is_permission_granted'), { ok: true, value: true });
    assert.deepEqual(await app.invoke('notification.request_permission'), { ok: true, value: 'granted' });
    assert.deepEqual(await app.invoke('notification.notify', { title: 'Hushlet', body: 'Encrypted <b>link</b>' }),
      { ok: true, value: null });
    assert.equal((await app.invoke('window.set_size', { width: 'wide', height: 10 })).ok, false);
  });

  test('delivers events to every listener, whatever the payload, until unlistened', async () => {
    const payload = 'quote " back \\ newline \n sep \u2028 </script> ${x} `tick` ✓ 🔑';
    const got = await app.executeAsync(`
      const [payload, done] = arguments;
      const h = window.__HUSHLET__;
      const seen = { a: [], b: [] };
      const stopA = h.listen('e2e-probe', (p) => seen.a.push(p));
      h.listen('e2e-probe', (p) => seen.b.push(p));
      h.invoke('event.emit', { event: 'e2e-probe', payload })
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => { stopA(); return h.invoke('event.emit', { event: 'e2e-probe', payload: { n: 2 } }); })
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => done(seen), (e) => done(String(e)));`, [payload]);
    assert.deepEqual(got, { a: [payload], b: [payload, { n: 2 }] });
  });

  test('keeps an event sent before the page listens for it until the first listener comes', async () => {
    const got = await app.executeAsync(`
      const [done] = arguments;
      const h = window.__HUSHLET__;
      const seen = { first: [], second: [] };
      h.invoke('event.emit', { event: 'e2e-early', payload: 'sent before anyone listened' })
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => {
          h.listen('e2e-early', (p) => seen.first.push(p));
          h.listen('e2e-early', (p) => seen.second.push(p));
          return h.invoke('event.emit', { event: 'e2e-early', payload: 'sent later' });
        })
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => done(seen), (e) => done(String(e)));`);
    assert.deepEqual(got, {
      first: ['sent before anyone listened', 'sent later'],
      second: ['sent before anyone listened', 'sent later'],
    });
  });

  test('answers an at-once command while a task command is still running', async () => {
    const order = await app.executeAsync(`
      const done = arguments[arguments.length - 1];
      const order = [];
      const h = window.__HUSHLET__;
      const upload = h.invoke('upload_note', { blob: { v: 1 }, ttlSeconds: 300 }).then((id) => order.push(['upload_note', id]));
      const status = h.invoke('get_hotkey_status').then((s) => order.push(['get_hotkey_status', s.enabled]));
      Promise.all([upload, status]).then(() => done(order), (e) => done(String(e)));`);
    assert.deepEqual(order, [['get_hotkey_status', false], ['upload_note', 'note-1']]);
    assert.equal(server.requests.filter((r) => r.url === '/api/notes').length, 1);
  });

  test('keeps the page inside its policy: no inline scripts, no eval, no outside fetch; inline styles work', async () => {
    const before = server.requests.length;
    const result = await app.executeAsync(`
      const done = arguments[arguments.length - 1];
      const [base] = arguments;
      const out = {};
      window.__inline = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true;';
      document.head.appendChild(s);
      out.inlineScript = window.__inline;
      try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = e.name; }
      const st = document.createElement('style');
      st.textContent = '#csp-probe { width: 123px; }';
      document.head.appendChild(st);
      const d = document.createElement('div');
      d.id = 'csp-probe';
      document.body.appendChild(d);
      out.inlineStyle = getComputedStyle(d).width;
      d.remove();
      fetch(base + '/probe').then(() => { out.fetch = 'ok'; }, (e) => { out.fetch = e.name; }).then(() => done(out));`,
    [server.base]);
    assert.deepEqual(result, { inlineScript: false, eval: 'EvalError', inlineStyle: '123px', fetch: 'TypeError' });
    await sleep(200);
    assert.equal(server.requests.length, before, 'the outside server received nothing');
  });

  test('reports a fetch to a loopback pseudo-host as a policy violation', async () => {
    const result = await app.executeAsync(`
      const done = arguments[arguments.length - 1];
      const seen = [];
      const onViolation = (e) => seen.push({ uri: e.blockedURI, directive: e.effectiveDirective });
      document.addEventListener('securitypolicyviolation', onViolation);
      fetch('http://ipc.localhost/probe').then(() => 'ok', (e) => e.name).then(async (fetched) => {
        for (let i = 0; i < 50 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
        document.removeEventListener('securitypolicyviolation', onViolation);
        done({ fetched, seen });
      });`);
    assert.equal(result.fetched, 'TypeError');
    assert.equal(result.seen.length, 1, JSON.stringify(result.seen));
    assert.match(result.seen[0].uri, /^http:\/\/ipc\.localhost/);
    assert.equal(result.seen[0].directive, 'connect-src');
  });

  test('replies keep their members in the order they were built', async () => {
    const keys = await app.executeAsync(`
      const done = arguments[arguments.length - 1];
      const h = window.__HUSHLET__;
      Promise.all([h.invoke('get_hotkey_status'), h.invoke('recheck_hotkey')])
        .then((replies) => done(replies.map((r) => Object.keys(r))), (e) => done(String(e)));`);
    assert.deepEqual(keys, [['enabled', 'accelerator', 'registered', 'reason'], ['enabled', 'accelerator', 'registered', 'reason']]);
  });

  test('gives the page the standard Notification interface, answered and shown by the notifier', async () => {
    const monitor = spawn('dbus-monitor', ['--session',
      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"]);
    let seen = '';
    monitor.stdout.on('data', (d) => (seen += d));
    try {
      await waitFor(() => seen.length > 0, { what: 'dbus-monitor to start' });
      // Asked from a click, as a page asks: a user gesture.
      await app.execute(`
        const b = document.createElement('button');
        b.id = 'notification-probe';
        b.textContent = 'probe';
        b.style.cssText = 'position:fixed;left:0;top:0;z-index:99999';
        b.addEventListener('click', () => {
          window.__before = Notification.permission;
          Notification.requestPermission().then((asked) => { window.__asked = asked; });
        });
        document.body.appendChild(b);`);
      await app.session.click(await app.session.find('#notification-probe'));
      const result = await waitFor(() => app.execute(`return window.__asked && { before: window.__before,
        asked: window.__asked, after: Notification.permission };`), { what: 'the permission answer' });
      await app.execute(`document.getElementById('notification-probe').remove();
        new Notification('Hushlet probe', { body: 'shown through the notifier' });`);
      assert.deepEqual(result, { before: 'granted', asked: 'granted', after: 'granted' });
      await waitFor(() => seen.includes('shown through the notifier'), { what: 'the notification on the bus' });
      assert.match(seen, /string "Hushlet probe"/);
    } finally {
      monitor.kill();
    }
  });

  test('sends outside links to the system opener and never navigates away', async () => {
    await app.execute(`
      const [base] = arguments;
      let top = 0;
      const add = (id, href, target) => {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.textContent = id;
        if (target) a.target = target;
        a.style = 'position:fixed;left:0;z-index:99999;display:block;width:80px;height:30px;background:#fff;top:' + top + 'px';
        top += 40;
        document.body.appendChild(a);
      };
      add('blank', base + '/blank', '_blank');
      add('plain', base + '/plain');
      add('file', 'file:///etc/hostname', '_blank');`, [server.base]);
    // A real primary click on a link meant for a new window.
    await app.session.click(await app.session.find('#blank'));
    await waitFor(() => opener.opened().length === 1, { what: 'xdg-open' });
    assert.deepEqual(opener.opened(), [`${server.base}/blank`]);

    // Modifier rules, with clicks the page dispatches itself.
    await app.execute(`
      const click = (id, init) => document.getElementById(id).dispatchEvent(
        new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
      click('plain', { ctrlKey: true });
      click('plain', { shiftKey: true });
      click('blank', { altKey: true });
      click('blank', { metaKey: true });
      click('file', {});
      const cancel = (e) => e.preventDefault();
      document.getElementById('blank').addEventListener('click', cancel);
      click('blank', {});
      document.getElementById('blank').removeEventListener('click', cancel);
      click('plain', {});`);
    await sleep(1000);
    assert.deepEqual(opener.opened(), [`${server.base}/blank`, `${server.base}/plain`, `${server.base}/plain`]);
    assert.equal(await app.session.url(), 'hushlet://localhost/index.html');
    assert.equal((await app.invoke('opener.open_url', { url: 'file:///etc/hostname' })).ok, false);
    assert.ok(!server.requests.some((r) => r.url === '/plain' || r.url === '/blank'), 'the view loaded nothing outside');
    await app.execute(`for (const id of ['blank', 'plain', 'file']) document.getElementById(id).remove();`);
  });
});

describe('the window', () => {
  test('starts hidden only with exactly --minimized', async () => {
    const hidden = await launchApp({ args: ['--minimized'] });
    try {
      await waitFor(() => hidden.stderr().includes('[hushlet] '), { what: 'setup' });
      await sleep(500);
      assert.equal((await hidden.window())?.mapped ?? false, false);
      assert.deepEqual(await hidden.invoke('window.is_visible'), { ok: true, value: false });
    } finally {
      await hidden.close();
    }
    const shown = await launchApp({ args: ['--minimized=yes', '--Minimized', 'minimized'] });
    try {
      await waitFor(async () => (await shown.window())?.mapped, { what: 'a mapped window' });
    } finally {
      await shown.close();
    }
  });

  test('a close request hides it; launching again brings it back where it was and tells the page', async () => {
    const app = await launchApp();
    try {
      const first = await waitFor(async () => (await app.window())?.mapped && app.window(), { what: 'the window' });
      const pid = await windowPid(first.id);
      await run('xdotool', ['windowmove', first.id, '120', '90']);
      await waitFor(async () => (await app.window()).x === 120, { what: 'the move' });
      await app.record('window-activated');

      await run('xdotool', ['windowactivate', '--sync', first.id]);
      await run('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
      await waitFor(async () => !(await app.window())?.mapped, { what: 'the window to hide' });
      assert.ok(isAlive(pid), 'the process lives on');
      assert.deepEqual(await app.invoke('get_hotkey_status'), {
        ok: true, value: { enabled: false, accelerator: null, registered: false, reason: null },
      });
      assert.deepEqual(await app.events('window-activated'), []);

      const started = Date.now();
      const second = await launchAgain(app.home);
      assert.equal(second.code, 0);
      assert.ok(Date.now() - started < 5000, 'the second launch exits at once');
      assert.ok(!second.stderr.includes('[hushlet]'), 'the second launch does not start up');
      const back = await waitFor(async () => (await app.window())?.mapped && app.window(), { what: 'the reopen' });
      assert.deepEqual([back.x, back.y], [120, 90]);
      await waitFor(async () => (await app.events('window-activated'))?.length === 1, { what: 'window-activated' });
      assert.deepEqual(await app.events('window-activated'), [null]);

      // A reopen while visible still tells the page.
      assert.equal((await launchAgain(app.home)).code, 0);
      await waitFor(async () => (await app.events('window-activated'))?.length === 2, { what: 'a second event' });
    } finally {
      await app.close();
    }
  });

  test('restart_app starts the program again with the same arguments once it has ended', async () => {
    const app = await launchApp({ args: ['--minimized=no'] });
    let next;
    try {
      const first = await waitFor(async () => (await app.window())?.mapped && app.window(), { what: 'the window' });
      const pid = await windowPid(first.id);
      // The app ends while this call is in flight, so the driver's answer is an error.
      await app.execute('window.__HUSHLET__.invoke("restart_app"); return true;').catch(() => {});
      next = await waitFor(async () => {
        const w = await app.window();
        const p = w?.mapped && (await windowPid(w.id));
        return p !== pid && p;
      }, { what: 'the restarted window', timeout: 30000 });
      assert.ok(!isAlive(pid), 'the first process ended');
      const argv = fs.readFileSync(`/proc/${next}/cmdline`, 'utf8').split('\0').filter(Boolean);
      assert.deepEqual(argv.slice(1), ['--minimized=no']);
      await waitFor(() => app.stderr().split('\n').filter((l) => l.startsWith('[hushlet] hotkey')).length === 2,
        { what: 'the second start-up line' });
    } finally {
      if (next && isAlive(next)) process.kill(next, 'SIGTERM');
      await app.close();
      await waitFor(() => !next || !isAlive(next), { what: 'the restarted app to end' });
    }
  });

  test('keeps web storage across runs', async () => {
    const home = freshHome();
    const first = await launchApp({ home });
    await first.execute('localStorage.setItem("e2e-probe", "kept");');
    await first.close();
    const second = await launchApp({ home });
    try {
      assert.equal(await second.execute('return localStorage.getItem("e2e-probe");'), 'kept');
    } finally {
      await second.close();
    }
  });
});
