// scripts/run without a display: inside the headless session it was given, starts the note server
// and the app, shares one note through the window the way a user would, and prints the link, what
// hushlet-open reads from it, and a screenshot of the result view. Stops everything on exit.
//   node e2e/journeys/share-once.mjs [--build-dir DIR] [--port N]
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values } = parseArgs({ options: { 'build-dir': { type: 'string' }, port: { type: 'string' } } });
if (values['build-dir']) process.env.HUSHLET_BUILD_DIR = path.resolve(values['build-dir']);
const { freshProfile, hushletOpen, startNoteServer } = await import('./support.mjs');
const { byText, launchApp } = await import('./window.mjs');

// The helpers clean up through a test's after hooks; here they run once, on any way out.
const hooks = [];
const session = { after: (fn) => hooks.push(fn) };
let stopping;
const stop = () => (stopping ??= (async () => {
  while (hooks.length) await hooks.pop()().catch(() => {});
})());
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => stop().then(() => process.exit(130)));
}

const note = 'Hello from Hushlet — this note can be read once.';
let status = 0;
try {
  const profile = await freshProfile(session);
  // The build's links name port 8787; when that is taken, any port still shows the whole flow.
  const server = await startNoteServer(session, { port: Number(values.port ?? 0) }).catch((e) => {
    console.error(`share-once: ${e.message.trim()}; using a free port instead`);
    return startNoteServer(session);
  });
  const app = await launchApp(session, { profile, env: { HUSHLET_API_BASE: server.base } });
  await app.type("//textarea[@id='content']", note);
  await app.click(byText('Create secure link', 'button'));
  await app.waitFor(byText('Your secure link'));
  const link = await app.value("//input[@aria-labelledby='result-title']");
  const screenshot = await app.screenshot('run-result');
  const opened = await hushletOpen(link, { base: server.base });
  console.log(`Link:          ${link}`);
  console.log(`hushlet-open:  ${opened}`);
  console.log(`Screenshot:    ${screenshot}`);
  if (opened !== note) {
    console.error('hushlet-open read something other than the note that was typed');
    status = 1;
  }
} catch (e) {
  console.error(`share-once: ${e.message}`);
  status = 1;
} finally {
  await stop();
}
process.exit(status);
