// Asking for a secret through the real window: the request link answered in a real Chromium on the
// real note server's answer page, the notification, the secret shown once in the window, and the
// request's key surviving a restart in a real Secret Service (or ending with the run without one).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { webcrypto } from 'node:crypto';
import path from 'node:path';
import { chromium } from '../../ui/node_modules/playwright-core/index.mjs';
import { clickNotification, freshProfile, startNoteServer, startProcess, tray, waitFor, watchNotifications, windowShown } from './support.mjs';
import { byText, launchApp } from './window.mjs';

const ARRIVED = 'A secret you requested arrived';
const linkField = "//input[@aria-labelledby='request-link-title']";
const secretField = "//textarea[@aria-label='The secret']";

async function openApp(t, profile, base) {
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: base } });
  await app.waitFor(byText('Create secure link', 'button'));
  return app;
}

async function ask(app, text) {
  await app.click("//button[@aria-label='Request a secret']");
  await app.type("//textarea[@id='request-text']", text);
  await app.click(byText('Create request link', 'button'));
  await app.waitFor(linkField);
  return app.value(linkField);
}

async function browser(t) {
  const b = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  });
  t.after(() => b.close());
  return b;
}

// Answers the request link the way a person would: the page, the text area, "Send securely";
// what the page said afterwards.
async function answer(b, link, secret, outcome = 'Your secret was sent') {
  const page = await b.newPage();
  await page.goto(link);
  await page.locator('#secret').fill(secret);
  await page.getByRole('button', { name: 'Send securely' }).click();
  await page.getByText(outcome).waitFor({ timeout: 15000 });
  await page.close();
}

// What the app keeps on disk about its requests (never the key or the answer).
async function kept(profile) {
  const file = path.join(profile.env.XDG_DATA_HOME, 'app.hushlet.Hushlet/requests.json');
  return JSON.parse(await readFile(file, 'utf8')).requests;
}

// An answer sealed here with node's own WebCrypto to the key in the link, then spoiled by `spoil`.
async function sealedAnswer(link, text, spoil = (a) => a) {
  const { subtle } = webcrypto;
  const P256 = { name: 'ECDH', namedCurve: 'P-256' };
  const requester = Buffer.from(new URL(link).hash.slice(1).split('.')[0], 'base64url');
  const id = new URL(link).pathname.split('/').pop();
  const eph = await subtle.generateKey(P256, true, ['deriveBits']);
  const epk = new Uint8Array(await subtle.exportKey('raw', eph.publicKey));
  const pub = await subtle.importKey('raw', requester, P256, false, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: pub }, eph.privateKey, 256);
  const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const info = new TextEncoder().encode('hushlet request answer v1');
  const key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: epk, info }, ikm, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(id) }, key, new TextEncoder().encode(text)));
  return JSON.stringify(spoil({ v: 1, alg: 'ECDH-P256-HKDF-SHA256-A256GCM', epk, iv, ciphertext: ct }),
    (k, v) => (v instanceof Uint8Array ? Buffer.from(v).toString('base64url') : v));
}

// The answer posted straight to the server, as the answer page would post it.
async function postAnswer(base, link, blob) {
  const id = new URL(link).pathname.split('/').pop();
  return fetch(`${base}/api/requests/${id}/answer`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ blob }),
  });
}

const arrivals = (notices) => notices.calls().filter((c) => c.includes(ARRIVED));

async function showSecret(app) {
  await app.click("//button[@aria-label='Sent notes']");
  await app.click(byText('Requests', 'button'));
  await app.click(byText('Show secret', 'button'));
  await app.waitFor(secretField);
  return app.value(secretField);
}

test('ask, answer in a browser, the notification\'s click opens the window on the secret, gone from the server', async (t) => {
  const notices = await watchNotifications(t);
  const server = await startNoteServer(t);
  const profile = await freshProfile(t);
  const app = await openApp(t, profile, server.base);
  const link = await ask(app, 'the staging database password');
  assert.match(link, new RegExp(`^${server.base}/r/[\\w-]+#[\\w-]+\\.[\\w-]+$`));
  const id = new URL(link).pathname.split('/').pop();

  // The window put away once the link is sent: the notification is what brings it back.
  await app.command('window.hide');
  await waitFor(async () => !(await windowShown()), { what: 'the window hidden' });

  const secret = 'correct horse battery staple\nline two ✓';
  const chromium = await browser(t);
  await answer(chromium, link, secret);
  await waitFor(() => arrivals(notices).length === 1, { what: 'the notification' });
  await clickNotification();
  await waitFor(windowShown, { what: 'the window, from the notification\'s click' });
  await app.waitFor(secretField);
  assert.equal(await app.value(secretField), secret);
  await app.screenshot('request-answer');

  // A second answer is refused, and the server gave the first away at the fetch.
  await answer(chromium, link, 'a second answer', 'This request was already answered');
  const [entry] = await kept(profile);
  const held = await fetch(`${server.base}/api/requests/${id}/answer`, { headers: { authorization: `Bearer ${entry.receipt}` } });
  const left = await held.text();
  assert.notEqual(held.status, 200);
  assert.ok(!left.includes('blob'), left);
  const file = JSON.stringify(await kept(profile));
  assert.ok(!file.includes('correct horse'));
});

test('hostile answers are refused in the window, nothing of them shown', async (t) => {
  const server = await startNoteServer(t);
  const profile = await freshProfile(t);
  const app = await openApp(t, profile, server.base);
  const cases = [
    ['a point not on the curve', (a) => ({ ...a, epk: Uint8Array.from(a.epk, (b, i) => (i === 64 ? b ^ 1 : b)) })],
    ['a ciphertext too short', (a) => ({ ...a, ciphertext: a.ciphertext.subarray(0, 15) })],
    ['a ciphertext too long', (a) => ({ ...a, ciphertext: new Uint8Array(300_017) })],
    ['a wrong tag', (a) => ({ ...a, ciphertext: Uint8Array.from(a.ciphertext, (b, i) => (i === a.ciphertext.length - 1 ? b ^ 1 : b)) })],
  ];
  for (const [name, spoil] of cases) {
    const link = await ask(app, name);
    const posted = await postAnswer(server.base, link, await sealedAnswer(link, 'must never show', spoil));
    assert.ok(posted.ok, `${name}: posted ${posted.status}`);
    await app.click(byText('Requests', 'button'));
    await app.click(`//li[.//*[normalize-space()=${JSON.stringify(name)}]]//button[normalize-space()='Show secret']`);
    await app.waitFor("//*[@role='alert' and starts-with(normalize-space(), 'This answer could not be opened')]");
    // The app is still there and answering.
    assert.ok(Array.isArray(await app.command('list_requests')));
    await app.click("//button[@aria-label='Request a secret']");
  }
});

test('the key survives a restart in a real Secret Service', async (t) => {
  const profile = await freshProfile(t);
  // Our own keyring on the test's bus, its login keyring made and unlocked with a password on stdin.
  const keyring = startProcess(t, 'gnome-keyring-daemon', ['--foreground', '--replace', '--unlock', '--components=secrets'], {
    env: { ...process.env, ...profile.env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  keyring.stdin.end('test password');
  await waitFor(() => /SSH_AUTH_SOCK|GNOME_KEYRING_CONTROL/.test(keyring.output) || null, { what: 'the keyring to start' });

  const notices = await watchNotifications(t);
  const server = await startNoteServer(t);
  const first = await openApp(t, profile, server.base);
  const link = await ask(first, 'after a restart');
  assert.equal((await kept(profile))[0].key, 'secret-service');
  await (await tray()).choose('Quit Hushlet');
  await waitFor(async () => !(await tray({ timeout: 500 }).catch(() => null)), { what: 'the first app to quit' });

  assert.ok((await postAnswer(server.base, link, await sealedAnswer(link, 'kept in the keyring'))).ok);
  const app = await openApp(t, profile, server.base);
  await waitFor(() => arrivals(notices).length === 1, { what: 'the notification after the restart' });
  assert.equal(await showSecret(app), 'kept in the keyring');
});

test('without a keyring the request says it ends when Hushlet quits, and it does', async (t) => {
  const server = await startNoteServer(t);
  const profile = await freshProfile(t);
  // The bus may start a keyring, but one with no unlocked default keyring keeps nothing: the app
  // holds the key in memory.
  const first = await openApp(t, profile, server.base);
  await ask(first, 'in memory only');
  await first.waitFor("//*[@role='note' and contains(., 'the request ends when Hushlet quits')]");
  assert.equal((await kept(profile))[0].key, 'memory');
  await (await tray()).choose('Quit Hushlet');
  await waitFor(async () => !(await tray({ timeout: 500 }).catch(() => null)), { what: 'the first app to quit' });

  const app = await openApp(t, profile, server.base);
  await app.click("//button[@aria-label='Sent notes']");
  await app.click(byText('Requests', 'button'));
  await app.waitFor("//*[contains(@class,'request-meta') and contains(., 'Cancelled')]");
});

test('a cancelled request stops its link', async (t) => {
  const server = await startNoteServer(t);
  const profile = await freshProfile(t);
  const app = await openApp(t, profile, server.base);
  const link = await ask(app, 'cancel me');
  await app.click(byText('Requests', 'button'));
  await app.click(byText('Cancel request', 'button'));
  await app.waitFor("//*[contains(@class,'request-meta') and contains(., 'Cancelled')]");
  assert.equal((await kept(profile))[0].state, 'cancelled');
  assert.equal((await postAnswer(server.base, link, await sealedAnswer(link, 'too late'))).status, 404);
});

test('a request the server reports expired shows so and forgets its key', async (t) => {
  // A stand-in server whose wait says at once that the request ran out: no five-minute wait.
  const seen = [];
  const standIn = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push(`${req.method} ${req.url}`);
      res.setHeader('content-type', 'application/json');
      if (req.method === 'POST' && req.url === '/api/requests') {
        res.writeHead(201).end(JSON.stringify({ id: 'expiringRequest1', receipt: 'tokenForTheRequest1' }));
      } else if (req.method === 'POST' && req.url === '/api/receipts/wait') {
        const items = JSON.parse(body).notes.map((n) => ({ id: n.id, kind: n.kind, state: 'expired' }));
        setTimeout(() => res.writeHead(200).end(JSON.stringify({ notes: items })), 1200);
      } else {
        res.writeHead(404).end('{}');
      }
    });
  });
  await new Promise((resolve) => standIn.listen(0, '127.0.0.1', resolve));
  t.after(() => standIn.close());
  const base = `http://127.0.0.1:${standIn.address().port}`;
  const profile = await freshProfile(t);
  const app = await openApp(t, profile, base);
  await ask(app, 'too late');
  await app.click(byText('Requests', 'button'));
  await app.waitFor("//*[contains(@class,'request-meta') and contains(., 'Expired unanswered')]");
  assert.equal((await kept(profile))[0].state, 'expired');
  assert.ok(seen.includes('POST /api/receipts/wait'));
});
