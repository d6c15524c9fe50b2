// "Launch at startup" in the settings view writes and removes the user's XDG autostart entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import { appBinary, freshProfile, startNoteServer, waitFor } from './support.mjs';
import { launchApp } from './window.mjs';

const toggle = "//label[contains(normalize-space(), 'Launch at startup')]";
const exists = (file) => stat(file).then(() => true, () => false);

test('"Launch at startup" creates the autostart entry for a minimized start and removes it again', async (t) => {
  const profile = await freshProfile(t);
  const server = await startNoteServer(t);
  const app = await launchApp(t, { profile, env: { HUSHLET_API_BASE: server.base } });
  await app.click("//button[@aria-label='Settings']");
  await app.waitFor(toggle);
  assert.equal(await app.property(`${toggle}//input`, 'checked'), false);

  await app.click(toggle);
  await waitFor(() => exists(profile.autostartFile), { what: profile.autostartFile });
  const entry = await readFile(profile.autostartFile, 'utf8');
  assert.match(entry, /^\[Desktop Entry\]$/m);
  const exec = entry.match(/^Exec=(.*)$/m)?.[1] ?? '';
  assert.ok(exec.includes(appBinary) || exec.includes(appBinary.replace(/ /g, '\\ ')), `Exec names the binary: ${exec}`);
  assert.match(exec, / --minimized$/);
  await waitFor(async () => (await app.property(`${toggle}//input`, 'checked')) === true, { what: 'the box checked' });

  // A fresh look at the view reads the state back from the file.
  await app.click("//button[@aria-label='Back']");
  await app.click("//button[@aria-label='Settings']");
  await waitFor(async () => (await app.property(`${toggle}//input`, 'checked')) === true, { what: 'the box checked on reopen' });

  await app.click(toggle);
  await waitFor(async () => !(await exists(profile.autostartFile)), { what: 'the entry removed' });
  await waitFor(async () => (await app.property(`${toggle}//input`, 'checked')) === false, { what: 'the box unchecked' });
});
