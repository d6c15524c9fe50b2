// Sharing a typed note through the real window against a real note server: what the user sees,
// what lands on the clipboard, what the server holds, and what a recipient reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshProfile, hushletOpen, noteId, readClipboard, startNoteServer, waitFor } from './support.mjs';
import { byText, launchApp } from './window.mjs';

const contentField = "//textarea[@id='content']";
const linkField = "//input[@aria-labelledby='result-title']";
const passwordField = "//input[@type='password']";

async function openApp(t) {
  const profile = await freshProfile(t);
  const server = await startNoteServer(t);
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: server.base } });
  await app.waitFor(byText('Create secure link', 'button'));
  return { app, server };
}

async function createLink(app, note, password) {
  await app.type(contentField, keys(note));
  if (password !== undefined) await app.type(passwordField, password);
  await app.click(byText('Create secure link', 'button'));
  await app.waitFor(byText('Your secure link'));
  return app.value(linkField);
}

// Leading and trailing white space, a line break and non-ASCII text must survive as typed.
const note = '  correct horse battery staple\nsecond line: naïve ✓ — “quoted”  ';
// WebDriver types a line break as the Enter key.
const keys = (text) => text.replaceAll('\n', '\uE007');

test('a typed note becomes a link on screen and on the clipboard that opens to the exact text', async (t) => {
  const { app, server } = await openApp(t);
  await app.type(contentField, keys(note));
  await app.screenshot('form');
  await app.click(byText('Create secure link', 'button'));
  await app.waitFor(byText('Your secure link'));
  const link = await app.value(linkField);

  assert.match(link, /^https?:\/\/[^/]+\/n\/[^/#]+#.+$/);
  assert.equal(await waitFor(async () => (await readClipboard()) === link && link, { what: 'the link on the clipboard' }), link);
  assert.equal(await app.text(byText('Copied ✓', 'button')), 'Copied ✓');
  const meta = await server.meta(noteId(link));
  assert.ok(meta, 'the server holds the envelope');
  assert.equal(meta.hasPassword, false);
  await app.screenshot('result');

  // The link is shown once: closing it asks first, then returns to an empty form.
  await app.click(byText('Done — close this link', 'button'));
  await app.waitFor(byText('Have you sent the link?'));
  await app.screenshot('dialog');
  await app.click(byText('Sent it — close', 'button'));
  await app.waitFor(contentField);
  assert.equal(await app.value(contentField), '');

  assert.equal(await hushletOpen(link, { base: server.base }), note);
});

test('a note with a password has no key in its link and opens with that password', async (t) => {
  const { app, server } = await openApp(t);
  const link = await createLink(app, note, 'hunter2 ünïcode');

  assert.ok(!link.includes('#'), `no key part in ${link}`);
  assert.equal((await server.meta(noteId(link)))?.hasPassword, true);
  assert.equal(await hushletOpen(link, { base: server.base, password: 'hunter2 ünïcode' }), note);
});
