// Read receipts through the real window and a real note server: the notification when the link is
// opened, Burn now, a watcher that resumes after a restart, a server without receipts, and the QR
// code read back from the screen by a real decoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { promisify } from 'node:util';
import {
  freshProfile,
  hushletOpen,
  sleep,
  startNoteServer,
  tray,
  waitFor,
  watchNotifications,
} from './support.mjs';
import { byText, launchApp } from './window.mjs';

const exec = promisify(execFile);
const contentField = "//textarea[@id='content']";
const linkField = "//input[@aria-labelledby='result-title']";

async function share(app, text) {
  await app.type(contentField, text);
  await app.click(byText('Create secure link', 'button'));
  await app.waitFor(byText('Your secure link'));
  return app.value(linkField);
}

async function openApp(t, profile, base) {
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: base } });
  await app.waitFor(byText('Create secure link', 'button'));
  return app;
}

const OPENED = 'Your secret note was opened';
// Each Notify call's summary and the body after it.
const opened = (notices) =>
  notices.calls().filter((c) => c.includes(OPENED)).map((c) => ({ summary: OPENED, body: c[c.indexOf(OPENED) + 1] }));

test('opening the link brings a notification saying so, and the sent list shows when', async (t) => {
  const notices = await watchNotifications(t);
  const server = await startNoteServer(t);
  const app = await openApp(t, await freshProfile(t), server.base);
  const link = await share(app, 'the vault code is 0451');

  assert.equal(await hushletOpen(link, { base: server.base }), 'the vault code is 0451');
  const [call] = await waitFor(() => opened(notices).length > 0 && opened(notices), { what: 'the notification' });
  assert.equal(call.body, 'Opened less than a minute after you shared it.');

  await app.click(byText('Sent notes', 'button'));
  await app.waitFor("//*[contains(@class,'sent-state') and starts-with(normalize-space(), 'Opened ')]");
  await app.screenshot('sent');
});

test('Burn now, once confirmed, makes the link open to nothing', async (t) => {
  const server = await startNoteServer(t);
  const app = await openApp(t, await freshProfile(t), server.base);
  const link = await share(app, 'sent to the wrong chat');

  await app.click(byText('Sent notes', 'button'));
  await app.click(byText('Burn now', 'button'));
  await app.waitFor(byText('Burn', 'button'));
  await app.screenshot('sent-burn');
  await app.click(byText('Burn', 'button'));
  await app.waitFor(byText('Burned — the link no longer opens'));

  await assert.rejects(hushletOpen(link, { base: server.base }), /exit 3: .*this note is gone/);
});

test('the watcher resumes after a restart and still reports the open', async (t) => {
  const notices = await watchNotifications(t);
  const server = await startNoteServer(t);
  const profile = await freshProfile(t);
  const first = await openApp(t, profile, server.base);
  const link = await share(first, 'opened while the app was away');
  const item = await tray();
  await item.choose('Quit Hushlet');
  await waitFor(async () => !(await tray({ timeout: 500 }).catch(() => null)), { what: 'the first app to quit' });

  assert.equal(await hushletOpen(link, { base: server.base }), 'opened while the app was away');
  await openApp(t, profile, server.base);
  await waitFor(() => opened(notices).length === 1, { what: 'the notification after the restart' });
});

test('a server that gives no receipt: the share works as before and the list says it cannot tell', async (t) => {
  const paths = [];
  // An older note server: it stores notes and answers with an id only.
  const old = createServer((req, res) => {
    paths.push(`${req.method} ${req.url}`);
    req.resume();
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/api/notes') {
        res.writeHead(201, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ id: randomBytes(16).toString('base64url') }));
      } else {
        res.writeHead(404).end();
      }
    });
  });
  await new Promise((resolve) => old.listen(0, '127.0.0.1', resolve));
  t.after(() => old.close());
  const app = await openApp(t, await freshProfile(t), `http://127.0.0.1:${old.address().port}`);

  const link = await share(app, 'no receipts here');
  assert.match(link, /\/n\/[\w-]{22}#/);
  await app.click(byText('Sent notes', 'button'));
  await app.waitFor(byText("This server doesn't report opens"));
  await sleep(1500);
  assert.deepEqual(paths, ['POST /api/notes']);
});

test('the QR code on screen reads back as the link', async (t) => {
  const server = await startNoteServer(t);
  const app = await openApp(t, await freshProfile(t), server.base);
  const link = await share(app, 'to my phone');
  await app.click(byText('Show QR code', 'button'));
  await app.waitFor("//*[name()='svg' and @aria-label='QR code of the link']");
  const shot = await app.screenshot('result-qr');
  const { stdout } = await exec('zbarimg', ['--quiet', '--raw', shot], { timeout: 15000 });
  assert.equal(stdout.trim(), link);
});
