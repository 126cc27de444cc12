// Conversation sessions that outlive what happens to their connections, in
// Debian's Chromium with JavaScript on and off, straight to the server and
// through Debian's nginx with contrib/nginx/gabbleton.conf over TLS:
//   - `gabbleton ctl restart`, and a stop (SIGTERM) and start on the same
//     settings (HistoryFile keeps the sessions): each open page shows the
//     next line by itself and its person posts on from it;
//   - a connection that stops carrying bytes for two minutes (a relay holds
//     them, its sockets open): once it carries them again, each page shows
//     every line posted meanwhile;
//   - an operator's kick, told on the open page without a post;
//   - axe-core in light and dark on the conversation page with and without
//     JavaScript, the frame's document, the Left and session-ended notices.
// Prints how long each page took to recover. With GABBLETON_SESSION_SHOTS
// set to a directory, the themed conversation without JavaScript is saved
// there as conversation-nojs-phone.png and conversation-nojs-desktop.png.
// One file past 700 lines: its cases share one browser, one nginx and the
// relays started at its top, and follow one another on the same sessions.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync }
  from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { freePort, restartGabbleton, startGabbleton, startNginx } from './server.mjs';

const builtBinary = process.env.GABBLETON_BINARY;
assert.ok(builtBinary, 'GABBLETON_BINARY must name the server binary');
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const axeSource = readFileSync(join(root, 'tests/browser/node_modules/axe-core/axe.min.js'), 'utf8');
const shots = process.env.GABBLETON_SESSION_SHOTS;

// A page must show a line within this of its posting, after a restart or
// once its connection carries bytes again; the figures printed at the end
// say how long it really took.
const RecoveryLimitMs = 10_000;
// How long the relays hold every byte.
const HoldMs = 120_000;
// Each kind of restart, this many times per route.
const Rounds = 3;

const children = new Set();
// The whole test is bounded, whatever hangs; its servers end with it.
const guard = setTimeout(() => {
  console.error('sessions test: time limit reached');
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
}, 420_000);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (text) => console.log('sessions test: ' + text);

// The browser reaches nginx on one loopback address; nginx reaches the
// server from another, its trusted proxy.
const publicHost = '127.0.0.2';
const proxySource = '127.0.0.3';

const Reasons = { kick: 'The operator removed you from this forum.' };

// ---- Servers ----

function track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => child.on('exit', (code) => { children.delete(child); resolve(code); }));
  return child;
}

async function startSetup(setup) {
  mkdirSync(setup.dir);
  if (setup.themed) {
    // The theme's files by the names the server looks for.
    const theme = join(root, 'contrib/themes/modern');
    for (const name of readdirSync(theme)) {
      if (/\.htm$/i.test(name)) writeFileSync(join(setup.dir, name), readFileSync(join(theme, name)));
    }
  }
  const { server, port } = await startGabbleton(binary, setup.dir,
    { settings: 'Conversation=1\r\nHistoryFile=history.db\r\n' + setup.settings });
  setup.server = track(server);
  setup.port = port;
}

async function stopServer(setup) {
  setup.server.kill('SIGTERM');
  // A sanitizer report (a leak, say) ends the server with a failure status.
  assert.equal(await setup.server.exited, 0, `the ${setup.name} server ended with a failure status`);
}

async function ctl(setup, ...args) {
  const { stdout } = await promisify(execFile)(binary, ['ctl', ...args],
    { cwd: setup.dir, encoding: 'utf8', timeout: 10_000 });
  return stdout;
}

// The moment the server answers a page again (looked for every 20 ms, at
// most 10 s).
async function answering(setup) {
  for (let i = 0; i < 500; i++) {
    try {
      const answer = await fetch(`http://127.0.0.1:${setup.port}/Gabbleton/`);
      await answer.text();
      if (answer.status === 200) return performance.now();
    } catch {
      // not yet
    }
    await sleep(20);
  }
  throw new Error(`the ${setup.name} server did not answer again`);
}

// ---- A relay that can stop carrying bytes ----

// A TCP relay in front of targetHost:targetPort. While held it forwards
// nothing, in either direction, and keeps every socket open, as a network
// that drops out does; what arrives meanwhile waits in order and goes on
// when released.
async function startRelay(listenHost, targetHost, targetPort) {
  const port = await freePort(listenHost);
  const sockets = new Set();
  const waiting = [];
  let held = false;
  const pass = (to, chunk) => (chunk === null ? to.end() : to.write(chunk));
  const forward = (to, chunk) => (held ? waiting.push([to, chunk]) : pass(to, chunk));
  const server = createServer((client) => {
    const upstream = connect(targetPort, targetHost);
    sockets.add(client);
    sockets.add(upstream);
    client.on('data', (chunk) => forward(upstream, chunk));
    upstream.on('data', (chunk) => forward(client, chunk));
    client.on('end', () => forward(upstream, null));
    upstream.on('end', () => forward(client, null));
    const drop = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', drop);
    upstream.on('error', drop);
    client.on('close', () => sockets.delete(client));
    upstream.on('close', () => sockets.delete(upstream));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, listenHost, resolve);
  });
  return {
    port,
    open: () => sockets.size,
    hold() { held = true; },
    release() {
      held = false;
      for (const [to, chunk] of waiting.splice(0)) if (!to.destroyed) pass(to, chunk);
    },
    close() {
      server.close();
      for (const socket of sockets) socket.destroy();
    },
  };
}

// ---- A person without a browser ----

function unescapeHtml(text) {
  return text.replace(/&quot;/g, '"').replace(/&#39;/g, '\'').replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

function hiddenFields(html) {
  const fields = new URLSearchParams();
  for (const [, name, value] of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    fields.append(name, unescapeHtml(value));
  }
  return fields;
}

async function postForm(port, path, fields) {
  const answer = await fetch(`http://127.0.0.1:${port}/${path}`, { method: 'POST', body: fields });
  assert.equal(answer.status, 200, `POST /${path}`);
  return answer.text();
}

// The person's conversation page, or a failure that quotes what came instead.
function conversationForm(html, who) {
  const form = /<form method="post" class="gb-compose"[^>]*>([\s\S]*?)<\/form>/.exec(html);
  assert.ok(form && /name="Key" value="[0-9a-f]{32}"/.test(form[1]),
    `${who} got no conversation page: ${html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').slice(0, 300)}`);
  return hiddenFields(form[1]);
}

// Logs in and enters the nth forum of the selection page, straight to the
// server; posts with the fields of the page each post brings. The person
// listens the whole time (a person without an open stream who does not post
// is let go after 30 s): a stream that ends is opened again a second later.
async function enterDirectly(setup, name, forum) {
  const selection = await postForm(setup.port, 'UserLogin.X',
    new URLSearchParams({ UserName: name, Sex: 'M', Age: '40' }));
  const forms = [...selection.matchAll(/<form method="post"[^>]*>([\s\S]*?)<\/form>/g)];
  assert.ok(forms.length > forum, `no forum ${forum} on the selection page`);
  const page = await postForm(setup.port, 'Forum.X', hiddenFields(forms[forum][1]));
  const person = { name, setup, fields: conversationForm(page, name), quit: new AbortController() };
  const stream = unescapeHtml(/data-stream="([^"]+)"/.exec(page)[1]);
  people.push(person);
  (async () => {
    while (!person.quit.signal.aborted) {
      try {
        const answer = await fetch(`http://127.0.0.1:${setup.port}/${stream}`, { signal: person.quit.signal });
        for await (const chunk of answer.body) void chunk;
      } catch {
        // refused while the server is stopped, or quit
      }
      await sleep(1000);
    }
  })();
  return person;
}

async function say(person, text) {
  const fields = new URLSearchParams(person.fields);
  fields.set('Message', text);
  person.fields = conversationForm(await postForm(person.setup.port, 'Forum.X', fields), person.name);
}

// ---- People in the browser ----

// A person in a browser context of their own. `streams` holds when each
// stream answer (page script or frame) began; `loads` counts the documents
// the tab itself loaded.
async function newVisitor(browser, setup, name, { js, contextOptions = {} }) {
  const context = await browser.newContext({ javaScriptEnabled: js, ignoreHTTPSErrors: true, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const visitor = { name, js, setup, context, page, streams: [], loads: 0 };
  visitor.label = `${name} (JavaScript ${js ? 'on' : 'off'}, ${setup.name})`;
  page.on('response', (response) => {
    if (new URL(response.url()).pathname.endsWith('/Listen.X')) {
      visitor.streams.push({ at: performance.now(), url: response.url(), status: response.status() });
    }
  });
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) visitor.loads++; });
  return visitor;
}

// Without a script the page's frame holds its load event back for as long
// as the reader listens, so that page counts as arrived once parsed.
async function navigate(visitor, action) {
  await Promise.all([
    visitor.page.waitForNavigation({ waitUntil: visitor.js ? 'load' : 'domcontentloaded' }),
    action(),
  ]);
}

// Resolves once the page listens: the frame's list has begun, or the
// script's stream has answered since `since`.
async function listening(visitor, since) {
  if (!visitor.js) {
    await visitor.page.frameLocator('iframe.gb-frame').locator('ol.gb-live').waitFor({ state: 'attached' });
    return;
  }
  for (let i = 0; i < 150 && !visitor.streams.some((s) => s.at >= since); i++) await sleep(100);
  const stream = visitor.streams.find((s) => s.at >= since);
  assert.ok(stream, `${visitor.label}'s page opened no stream`);
  assert.equal(stream.status, 200, `${visitor.label}'s stream`);
}

async function enter(browser, setup, name, { js, forum = 0, contextOptions } = {}) {
  const visitor = await newVisitor(browser, setup, name, { js, contextOptions });
  const { page } = visitor;
  await page.goto(setup.base + 'Gabbleton/', { waitUntil: 'domcontentloaded' });
  await page.fill('#gb-name', name);
  await page.check('input[name="Sex"][value="F"]');
  await page.fill('#gb-age', '30');
  await navigate(visitor, () => page.click('input[value="Choose a Forum"]'));
  const since = performance.now();
  await navigate(visitor, () => page.click(`input[value="Enter This Forum"] >> nth=${forum}`));
  assert.equal(await page.locator('form.gb-compose #gb-message').count(), 1, `${visitor.label} did not enter`);
  assert.equal(await page.locator('iframe.gb-frame').count(), js ? 0 : 1);
  await listening(visitor, since);
  return visitor;
}

// The rows the person reads: the page's list with a script, else the frame's.
function rows(visitor) {
  return visitor.js
    ? visitor.page.locator('#gb-list li.gb-row')
    : visitor.page.frameLocator('iframe.gb-frame').locator('ol.gb-live li.gb-row');
}

async function shownTexts(visitor) {
  try {
    return await rows(visitor).allTextContents();
  } catch {
    return [];  // the frame between two documents
  }
}

// For each visitor, the moment its list held every one of `texts` (looked
// for every 20 ms), or null if that did not happen within limitMs.
async function whenShown(visitors, texts, limitMs = RecoveryLimitMs) {
  const start = performance.now();
  const seen = new Map();
  for (let i = 0; i < limitMs / 20 && seen.size < visitors.length; i++) {
    for (const visitor of visitors) {
      if (seen.has(visitor)) continue;
      const shown = await shownTexts(visitor);
      if (texts.every((text) => shown.some((row) => row.includes(text)))) seen.set(visitor, performance.now());
    }
    if (performance.now() - start > limitMs) break;
    await sleep(20);
  }
  return visitors.map((visitor) => seen.get(visitor) ?? null);
}

// Each visitor shows every one of `texts` within the limit; the failure
// says what each showed instead.
async function allShow(visitors, texts, when) {
  const seen = await whenShown(visitors, texts);
  const missing = [];
  for (const [i, visitor] of visitors.entries()) {
    if (seen[i]) continue;
    const shown = await shownTexts(visitor);
    missing.push(`${visitor.label} at ${visitor.page.url()}, last stream ${JSON.stringify(visitor.streams.at(-1))}, ` +
      `showing ${shown.length} rows, the newest: ${JSON.stringify(visitor.js ? shown.slice(0, 3) : shown.slice(-3))}`);
  }
  assert.deepEqual(missing, [], `not shown ${when}: ${texts.join(', ')}`);
  return seen;
}

// The person types a line on their page and sends it; it is stored: their
// new page shows it (as `shown`), and so does the other person's open page.
async function postFromPage(sender, reader, text, shown = text) {
  const since = performance.now();
  await sender.page.fill('#gb-message', text);
  await navigate(sender, () => sender.page.click('input[value="Send"]'));
  assert.equal(await sender.page.locator('form.gb-compose input[name="Key"]').count(), 1,
    `${sender.label}'s post was answered with: ${await sender.page.locator('main').innerText()}`);
  await listening(sender, since);
  const [bySender, byReader] = await whenShown([sender, reader], [shown]);
  assert.ok(bySender, `${sender.label}'s page does not show "${shown}" once posted`);
  assert.ok(byReader, `${reader.label} did not see "${shown}" within ${RecoveryLimitMs} ms`);
}

// ---- axe-core ----

// axe-core on a page as it is, light and dark; with `inFrame`, on the
// document of the page's frame whose address holds it. Rules that judge a
// whole page (one main landmark, one top heading) are judged on the page,
// not on a frame in it, as axe does when it walks a page's frames. axe runs in a world of its own, which the DevTools protocol gives
// even where the page's own scripts do not run; timers do not fire there,
// so axe's deferred steps run as microtasks instead.
const wholePageRules = { 'landmark-one-main': { enabled: false }, 'page-has-heading-one': { enabled: false } };

async function audit(page, what, inFrame = null) {
  const devtools = await page.context().newCDPSession(page);
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const { frameTree } = await devtools.send('Page.getFrameTree');
      const frames = [];
      const walk = (tree) => { frames.push(tree.frame); for (const child of tree.childFrames ?? []) walk(child); };
      walk(frameTree);
      const frame = inFrame ? frames.find((f) => f.url.includes(inFrame)) : frameTree.frame;
      assert.ok(frame, `no frame at ${inFrame} for the ${what}`);
      const { executionContextId: contextId } = await devtools.send('Page.createIsolatedWorld',
        { frameId: frame.id, worldName: 'axe', grantUniveralAccess: true });
      const loaded = await devtools.send('Runtime.evaluate', {
        contextId,
        expression: 'window.setTimeout = (f, ms, ...a) => { queueMicrotask(() => f(...a)); return 0; };' +
          'window.clearTimeout = () => {};' + axeSource,
      });
      assert.equal(loaded.exceptionDetails, undefined, 'axe-core did not load');
      const { result, exceptionDetails } = await devtools.send('Runtime.evaluate', {
        contextId, awaitPromise: true, returnByValue: true,
        expression: `axe.run(document, { iframes: false, rules: ${JSON.stringify(inFrame ? wholePageRules : {})} })
          .then((r) => ({
          violations: r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')),
          passes: r.passes.map((p) => p.id) }))`,
      });
      assert.equal(exceptionDetails, undefined, `axe-core failed on the ${what}`);
      assert.deepEqual(result.value.violations, [], `axe on the ${what} (${scheme})`);
      assert.ok(result.value.passes.includes('color-contrast'), `no contrast checked on the ${what}`);
      log(`axe on the ${what} (${scheme}): ${result.value.passes.length} rules passed, none violated`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: null });
    await devtools.detach();
  }
}

// ---- The figures ----

const recoveries = [];
const people = [];
const catchUps = [];

function summary(figures, keyOf) {
  const groups = new Map();
  for (const figure of figures) {
    const key = keyOf(figure);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(figure.ms);
  }
  return [...groups].map(([key, values]) => {
    const sorted = values.toSorted((a, b) => a - b);
    return `  ${key.padEnd(44)} ${String(values.length).padStart(2)} ` +
      `${String(sorted[(sorted.length - 1) >> 1]).padStart(7)} ${String(sorted.at(-1)).padStart(7)}`;
  }).join('\n');
}

// ---- The test ----

const dir = mkdtempSync(join(tmpdir(), 'gabbleton-sessions-'));
// A copy of its own, so that a rebuild meanwhile cannot pull the server (or
// ctl) from under the test.
const binary = join(dir, 'gabbleton');
copyFileSync(builtBinary, binary);
chmodSync(binary, 0o755);

const tlsPort = await freePort(publicHost);
const plainPort = await freePort(publicHost);
const direct = { name: 'direct', dir: join(dir, 'direct'), settings: '' };
const proxied = {
  name: 'nginx', dir: join(dir, 'proxied'), themed: true,
  settings: `PublicURL=https://${publicHost}:${tlsPort}/\r\nTrustedProxy=${proxySource}\r\nCharset=utf-8\r\n`,
};
const setups = [direct, proxied];
let proxy = null;
let browser = null;
const relays = [];
try {
  await Promise.all(setups.map(startSetup));
  direct.base = `http://127.0.0.1:${direct.port}/`;
  proxied.base = `https://${publicHost}:${tlsPort}/`;
  const nginxDir = join(dir, 'nginx');
  mkdirSync(nginxDir);
  proxy = await startNginx({
    root, dir: nginxDir, publicHost, tlsPort, plainPort, upstreamPort: proxied.port, proxySource,
  });
  track(proxy.nginx);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });

  // ---- Restarts while two people have the page open ----
  for (const setup of setups) {
    const [on, off] = await Promise.all([
      enter(browser, setup, 'Ann', { js: true }), enter(browser, setup, 'Ben', { js: false })]);
    const third = await enterDirectly(setup, 'Cai', 0);
    for (const how of ['ctl restart', 'stop and start']) {
      for (let round = 1; round <= Rounds; round++) {
        const streamsBefore = [on.streams.length, off.streams.length];
        const loadsBefore = [on.loads, off.loads];
        let answered;
        if (how === 'ctl restart') {
          assert.equal(await ctl(setup, 'restart'), 'server restarted\n');
          answered = await answering(setup);
        } else {
          // Started again at once: a frame without JavaScript that met a
          // refused connection would show the browser's error page.
          await stopServer(setup);
          setup.server = track(await restartGabbleton(binary, setup.dir));
          answered = await answering(setup);
        }
        const line = `Cai after ${how} ${round}`;
        await say(third, line);
        const posted = performance.now();
        const seen = await whenShown([on, off], [line]);
        for (const [i, visitor] of [on, off].entries()) {
          assert.ok(seen[i], `${visitor.label} did not show "${line}" within ${RecoveryLimitMs} ms`);
          assert.equal(visitor.loads, loadsBefore[i], `${visitor.label}'s tab loaded a page`);
          recoveries.push({ js: visitor.js, route: setup.name, how, ms: Math.round(seen[i] - answered) });
        }
        log(`${setup.name}, ${how} ${round}: Cai's line shown ${Math.round(seen[0] - answered)} ms (script) ` +
          `and ${Math.round(seen[1] - answered)} ms (frame) after the server answered again ` +
          `(the post answered after ${Math.round(posted - answered)} ms; shown ` +
          `${Math.round(seen[0] - posted)} and ${Math.round(seen[1] - posted)} ms after that)`);
        if (how === 'ctl restart') {
          // The streams stayed open through the restart.
          assert.deepEqual([on.streams.length, off.streams.length], streamsBefore,
            'a stream was opened again after ctl restart');
        }
        await postFromPage(on, off, `Ann, on after ${how} ${round}`);
        await postFromPage(off, on, `Ben, on after ${how} ${round}`);
      }
    }
    for (const visitor of [on, off]) await visitor.context.close();
    setup.third = third;
  }

  // ---- Two minutes without forwarding ----
  // Each page is fetched through a relay: its form sent there (with no
  // message) brings the page from the relay's address, and its stream
  // comes through the relay too. The form is sent from a page of the
  // relay's own (its selection page): a form sent across origins names no
  // site under the pages' same-origin referrer policy, and the server takes
  // such a form for one from another site.
  const relayed = [];
  for (const setup of setups) {
    const host = setup === direct ? '127.0.0.1' : publicHost;
    const relay = await startRelay(host, host, setup === direct ? setup.port : tlsPort);
    relays.push(relay);
    const relayBase = `${setup === direct ? 'http' : 'https'}://${host}:${relay.port}/`;
    const people = await Promise.all([
      enter(browser, setup, 'Dana', { js: true }), enter(browser, setup, 'Dirk', { js: false })]);
    for (const visitor of people) {
      const since = performance.now();
      const fields = await visitor.page.locator('form.gb-compose')
        .evaluate((form) => [...new FormData(form).entries()]);
      await visitor.page.goto(relayBase + 'Gabbleton/', { waitUntil: 'domcontentloaded' });
      await navigate(visitor, () => visitor.page.evaluate(([entries, action]) => {
        const form = document.createElement('form');
        form.method = 'post';
        form.action = action;
        for (const [name, value] of entries) {
          const input = document.createElement('input');
          input.type = 'hidden';
          input.name = name;
          input.value = value;
          form.append(input);
        }
        document.body.append(form);
        form.submit();
      }, [fields, relayBase + 'Forum.X']));
      assert.ok(visitor.page.url().startsWith(relayBase), `${visitor.label} is at ${visitor.page.url()}`);
      await listening(visitor, since);
      const stream = visitor.streams.at(-1);
      assert.ok(stream.url.startsWith(relayBase), `${visitor.label} listens at ${stream.url}`);
      visitor.relay = relay;
      relayed.push(visitor);
    }
    assert.ok(relay.open() >= 4, 'the streams do not go through the relay');
  }
  const ready = `Before the drop`;
  await say(direct.third, ready);
  await say(proxied.third, ready);
  await allShow(relayed, [ready], 'before the drop');

  for (const relay of relays) relay.hold();
  const heldAt = performance.now();
  log(`the relays hold every byte for ${HoldMs / 1000} s`);
  const meanwhile = [];
  // Lines posted while the relays hold: soon, in the middle, near the end.
  const posting = (async () => {
    for (const at of [5_000, HoldMs / 2, HoldMs - 10_000]) {
      await sleep(Math.max(0, heldAt + at - performance.now()));
      const line = `Posted ${Math.round(at / 1000)} s into the drop`;
      await say(direct.third, line);
      await say(proxied.third, line);
      meanwhile.push(line);
    }
  })();

  // Meanwhile, in the Chess forum: the pictures, a kick, axe-core.
  await takePictures();
  const kicked = await checkKick();
  await checkAccessibility(kicked);

  await posting;
  // Nothing came through while held.
  for (const visitor of relayed) {
    const shown = await shownTexts(visitor);
    assert.ok(!meanwhile.some((line) => shown.some((row) => row.includes(line))),
      `${visitor.label} showed a line while its relay held every byte`);
  }
  await sleep(Math.max(0, heldAt + HoldMs - performance.now()));
  const released = performance.now();
  for (const relay of relays) relay.release();
  const caughtUp = await whenShown(relayed, meanwhile);
  for (const [i, visitor] of relayed.entries()) {
    assert.ok(caughtUp[i], `${visitor.label} did not show every line of the drop within ${RecoveryLimitMs} ms`);
    const shown = await shownTexts(visitor);
    for (const line of meanwhile) {
      assert.equal(shown.filter((row) => row.includes(line)).length, 1, `${visitor.label} shows "${line}"`);
    }
    catchUps.push({ js: visitor.js, route: visitor.setup.name, ms: Math.round(caughtUp[i] - released) });
    log(`${visitor.label} caught up ${Math.round(caughtUp[i] - released)} ms after ` +
      `${Math.round((released - heldAt) / 1000)} s without bytes`);
  }
  // And they listen on: a new line comes.
  await say(direct.third, 'After the drop');
  await say(proxied.third, 'After the drop');
  await allShow(relayed, ['After the drop'], 'after the drop');

  log('recovery, ms from the server answering again to the line shown on the page:\n' +
    `  ${'case'.padEnd(44)}  n  median     max\n` +
    summary(recoveries, (f) => `JavaScript ${f.js ? 'on' : 'off'}, ${f.route}, ${f.how}`));
  log(`catch-up after ${HoldMs / 1000} s without forwarding, ms from the bytes flowing again:\n` +
    `  ${'case'.padEnd(44)}  n  median     max\n` +
    summary(catchUps, (f) => `JavaScript ${f.js ? 'on' : 'off'}, ${f.route}`));
} finally {
  for (const person of people) person.quit.abort();
  for (const relay of relays) relay.close();
  if (browser) await browser.close();
  if (proxy) {
    proxy.nginx.kill('SIGQUIT');
    await proxy.exited;
  }
  const codes = [];
  for (const setup of setups) {
    if (!setup.server) continue;
    if (setup.server.exitCode === null && setup.server.signalCode === null) setup.server.kill('SIGTERM');
    codes.push([setup.name, await setup.server.exited]);
  }
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(guard);
  for (const [name, code] of codes) {
    if (code !== 0) {
      console.error(`sessions test: the ${name} server ended with ${code}`);
      process.exitCode = 1;
    }
  }
}

// An operator's kick: a page with JavaScript shows why in a banner above
// the box, a page without it in its frame, with no post. Returns the kicked
// people with JavaScript, whose pages post next.
async function checkKick() {
  const kicked = [];
  for (const setup of setups) {
    const [on, off] = await Promise.all([
      enter(browser, setup, 'Kim', { js: true, forum: 1 }), enter(browser, setup, 'Kai', { js: false, forum: 1 })]);
    const loads = [on.loads, off.loads];
    for (const visitor of [on, off]) {
      const slot = await visitor.page.locator('form.gb-compose input[name="User_ID"]').getAttribute('value');
      assert.equal(await ctl(setup, 'kick', '1', slot), `participant ${slot} removed\n`);
    }
    const banner = on.page.locator('.gb-notice.gb-ended[role="alert"]');
    await banner.waitFor({ timeout: RecoveryLimitMs });
    assert.equal(await banner.locator('.gb-reason').innerText(), Reasons.kick);
    assert.equal(await banner.locator('form.gb-way-back button').innerText(), 'Enter again as Kim');
    const bannerBox = await banner.boundingBox();
    const formBox = await on.page.locator('form.gb-compose').boundingBox();
    assert.ok(bannerBox.y + bannerBox.height <= formBox.y + 1, 'the banner is not above the message box');
    const frame = off.page.frameLocator('iframe.gb-frame');
    await frame.locator('#gb-ended .gb-reason').waitFor({ timeout: RecoveryLimitMs });
    assert.equal(await frame.locator('#gb-ended .gb-reason').innerText(), Reasons.kick);
    assert.equal(await frame.locator('#gb-ended form.gb-way-back button').innerText(), 'Enter again as Kai');
    // The frame loads its address again once its stream ended: it then
    // says the same, and no longer reloads.
    let again = false;
    for (let i = 0; i < 50 && !again; i++) {
      await sleep(200);
      again = off.streams.length >= 2 &&
        await frame.locator('meta[http-equiv="refresh"]').count() === 0 &&
        await frame.locator('#gb-ended .gb-reason').count() === 1;
    }
    assert.ok(again, `${off.label}'s frame did not come back to the reason`);
    assert.equal(await frame.locator('#gb-ended .gb-reason').innerText(), Reasons.kick);
    assert.deepEqual([on.loads, off.loads], loads, 'a kicked page was loaded again');
    log(`${setup.name}: the kicked pages say "${Reasons.kick}" (banner, frame)`);
    await audit(off.page, `frame of a kicked page, ${setup.name}`, '/Listen.X');
    await off.context.close();
    kicked.push(on);
  }
  return kicked;
}

// axe-core on the conversation page with and without JavaScript, the
// frame's document opened by itself, the Left notice and the session-ended
// notice, on the plain site and the themed one.
async function checkAccessibility(kicked) {
  for (const setup of setups) {
    const on = await enter(browser, setup, 'Liv', { js: true, forum: 1 });
    const off = await enter(browser, setup, 'Leo', { js: false, forum: 1 });
    await postFromPage(off, on, 'Is anyone here?');
    await postFromPage(on, off, '/me waves', 'Liv waves');
    await audit(on.page, `conversation page with JavaScript, ${setup.name}`);
    await audit(off.page, `conversation page without JavaScript, ${setup.name}`);
    await audit(off.page, `frame document in its page, ${setup.name}`, '/Listen.X');

    // The frame's address as a page of its own.
    const alone = await off.context.newPage();
    await alone.goto(new URL(await off.page.locator('iframe.gb-frame').getAttribute('src'), off.page.url()).href,
      { waitUntil: 'commit' });
    await alone.locator('ol.gb-live li.gb-row', { hasText: 'waves' }).waitFor();
    assert.equal(await alone.locator('html').getAttribute('lang'), 'en');
    await audit(alone, `frame document by itself, ${setup.name}`);
    await alone.close();

    await navigate(on, () => on.page.click('button.gb-leave'));
    // A theme keeps its own title on the notices.
    if (!setup.themed) assert.equal(await on.page.title(), 'Left');
    assert.match(await on.page.locator('main').innerText(), /You left Chess\./);
    assert.equal(await on.page.locator('form.gb-way-back button').innerText(), 'Enter again as Liv');
    await audit(on.page, `Left notice, ${setup.name}`);

    // The kicked page posts: the notice says why and gives the text back.
    const person = kicked.find((visitor) => visitor.setup === setup);
    await person.page.fill('#gb-message', 'Was I thrown out?');
    await navigate(person, () => person.page.click('input[value="Send"]'));
    if (!setup.themed) assert.equal(await person.page.title(), 'Session ended');
    assert.match(await person.page.locator('main').innerText(), new RegExp(Reasons.kick.replace('.', '\\.')));
    assert.equal(await person.page.locator('textarea#gb-message').inputValue(), 'Was I thrown out?');
    await audit(person.page, `session-ended notice, ${setup.name}`);
    for (const visitor of [on, off, person]) await visitor.context.close();
  }
}

// The themed conversation without JavaScript, on a phone and a desktop.
async function takePictures() {
  const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
  const desktop = { viewport: { width: 1280, height: 800 } };
  const noah = await enterDirectly(proxied, 'Noah', 1);
  const ella = await enterDirectly(proxied, 'Ella', 1);
  const mia = await enter(browser, proxied, 'Mia', { js: false, forum: 1, contextOptions: phone });
  const tom = await enter(browser, proxied, 'Tom', { js: false, forum: 1, contextOptions: desktop });
  await say(noah, 'Morning all! Anyone up for a quick game before work?');
  await say(ella, 'Only if it is blitz. Five minutes each?');
  await say(noah, '/me sets up the board');
  await postFromPage(mia, tom, 'I will watch, and take on the winner.');
  await say(ella, '/msg Mia Noah always opens with e4, just so you know.');
  await say(noah, '/msg Tom Can you keep the clock for us?');
  await postFromPage(tom, mia, 'Happy to. Clock is running.');
  await say(noah, 'Ready when you are, Ella.');
  await say(ella, 'e4 it is then ♟');
  for (const [visitor, name] of [[mia, 'conversation-nojs-phone.png'], [tom, 'conversation-nojs-desktop.png']]) {
    const [shown] = await whenShown([visitor], ['e4 it is then']);
    assert.ok(shown, `${visitor.label} does not show the last line`);
    assert.ok(await rows(visitor).count() >= 10, `${visitor.label} shows too few rows for the picture`);
    assert.equal(await visitor.page.frameLocator('iframe.gb-frame').locator('li.gb-private').count(), 1);
    assert.equal(await visitor.page.frameLocator('iframe.gb-frame').locator('li.gb-action').count(), 1);
    // The frame fills most of the screen below the box.
    const view = visitor.page.viewportSize();
    const frameBox = await visitor.page.locator('iframe.gb-frame').boundingBox();
    const seenHeight = Math.min(frameBox.y + frameBox.height, view.height) - frameBox.y;
    assert.ok(seenHeight >= view.height / 2 && frameBox.width >= view.width / 2,
      `${visitor.label}'s frame takes ${JSON.stringify(frameBox)} of ${JSON.stringify(view)}`);
    await visitor.page.locator('#gb-message').blur();
    // Through the DevTools protocol: Playwright's own picture waits for the
    // fonts of a document that, streaming, never finishes loading.
    const devtools = await visitor.context.newCDPSession(visitor.page);
    const picture = Buffer.from((await devtools.send('Page.captureScreenshot', { format: 'png' })).data, 'base64');
    await devtools.detach();
    if (shots) {
      writeFileSync(join(shots, name), picture);
      log(`saved ${join(shots, name)}`);
    }
  }
  for (const visitor of [mia, tom]) await visitor.context.close();
}
