// The page where only the real web view tells the truth: a pointer click on the link field, and
// where Tab goes while the closing question is open. Driven with real input: X pointer clicks and
// WebDriver key actions, which WebKit handles as it handles a user's.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp, waitFor } from './lib/app.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// A note server that stores nothing and answers every upload with the same id.
async function startServer() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'note-e2e-link-field' }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

describe('the result view in the real web view', () => {
  let app, server;

  const byXPath = async (xpath) =>
    (await app.session.cmd('POST', '/element', { using: 'xpath', value: xpath }))[ELEMENT];
  const button = (text) => byXPath(`//button[normalize-space()=${JSON.stringify(text)}]`);

  // A primary click through the X server at the element's centre, as the user's pointer makes it.
  async function pointerClick(element) {
    const rect = await app.session.cmd('GET', `/element/${element}/rect`);
    const win = await app.window();
    const x = Math.round(win.x + rect.x + rect.width / 2);
    const y = Math.round(win.y + rect.y + rect.height / 2);
    // No --sync: it waits for the pointer to move, and it may already be there. The server runs the
    // move and the click in order all the same.
    await run('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  }

  async function press(...keys) {
    const actions = keys.flatMap((k) => [{ type: 'keyDown', value: k }]).concat(
      [...keys].reverse().map((k) => ({ type: 'keyUp', value: k })),
    );
    await app.session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await app.session.cmd('DELETE', '/actions');
  }
  const TAB = '\uE004';
  const SHIFT = '\uE008';

  // The field's focus and selection once the click's events have all run: a click event at the
  // document comes after the press and the release, and the release is what takes a selection away.
  async function clickLinkField(field) {
    await app.execute(`window.__afterClick = null;
      document.addEventListener('click', () => setTimeout(() => {
        const field = document.querySelector('.link-input');
        window.__afterClick = { focused: document.activeElement === field, start: field.selectionStart,
                                end: field.selectionEnd, length: field.value.length };
      }), { once: true });`);
    await pointerClick(field);
    return waitFor(() => app.execute('return window.__afterClick;'), { what: 'the click on the link field' });
  }
  const focusedText = () => app.execute('return document.activeElement?.textContent.trim() ?? null;');

  before(async () => {
    server = await startServer();
    app = await launchApp({ env: { HUSHLET_API_BASE: server.base } });
    await waitFor(async () => (await app.window())?.mapped, { what: 'the window on screen' });
    const content = await byXPath("//textarea[@id='content']");
    await app.session.cmd('POST', `/element/${content}/value`, { text: 'the door code is 4711' });
    await app.session.click(await button('Create secure link'));
    await waitFor(() => app.execute("return !!document.querySelector('.link-input')?.value;"), {
      what: 'the result view',
    });
  });
  after(async () => {
    await app?.close();
    server?.server.close();
  });

  test('a pointer click on the link field selects the whole link', async () => {
    const field = await byXPath("//input[contains(@class, 'link-input')]");
    for (const round of ['first click', 'click after leaving the field']) {
      await app.execute("document.querySelector('.copy-btn').focus();");
      const state = await clickLinkField(field);
      assert.deepEqual(state, { focused: true, start: 0, end: state.length, length: state.length }, round);
      assert.ok(state.length > 0);
    }
  });

  test('Tab and Shift+Tab stay inside the closing question', async () => {
    await app.session.click(await button('Done — close this link'));
    await waitFor(async () => (await focusedText()) === 'Keep open', { what: 'focus on "Keep open"' });
    const seen = [];
    for (const keys of [[TAB], [TAB], [TAB], [SHIFT, TAB], [SHIFT, TAB]]) {
      await press(...keys);
      seen.push(await focusedText());
    }
    assert.deepEqual(seen, ['Sent it — close', 'Keep open', 'Sent it — close', 'Keep open', 'Sent it — close']);
  });
});
