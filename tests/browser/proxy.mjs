// A real deployment in miniature: Debian's nginx terminates TLS with a
// certificate made here and passes requests to the gabbleton binary named by
// GABBLETON_BINARY, which runs in conversation mode with the theme of
// contrib/themes/modern, PublicURL and TrustedProxy. Debian's Chromium visits
// through nginx. nginx runs as the current user from a temporary directory.
// The nginx site file is contrib/nginx/gabbleton.conf itself, with ports,
// addresses and certificate paths put in for the test. Once the server has
// stopped, nginx must answer with the maintenance page of contrib/nginx.
//
// Visitors without JavaScript read new messages in the page's frame, those
// with it through the page's script; both must see a message within a
// second of its sending, with no click. axe-core checks the themed pages in
// light and dark, and the phone layout is measured.
//
// With GABBLETON_THEME_SHOTS set to a directory, the desktop and phone
// pictures of the themed conversation are saved there too.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { connect } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, startGabbleton } from './server.mjs';

const builtBinary = process.env.GABBLETON_BINARY;
assert.ok(builtBinary, 'GABBLETON_BINARY must name the server binary');
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const nginxBinary = process.env.NGINX || '/usr/sbin/nginx';

// The whole test is bounded, whatever hangs.
const guard = setTimeout(() => {
  console.error('proxy test: time limit reached');
  process.exit(1);
}, 190_000);

// The visitors' browser reaches nginx on one loopback address; nginx reaches
// gabbleton from another, so the two are told apart in the pages.
const publicHost = '127.0.0.2';
const proxySource = '127.0.0.3';

// Resolves once something accepts connections on host:port (at most 10 s).
async function waitForPort(host, port, what) {
  for (let i = 0; i < 100; i++) {
    const open = await new Promise((resolve) => {
      const socket = connect(port, host, () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(what + ' did not start listening');
}

// Replaces `from` with `to` in the text; each `from` must be there, so a
// change of the shipped file that the test no longer matches fails loudly.
function substitute(text, from, to) {
  assert.ok(text.includes(from), 'contrib/nginx/gabbleton.conf no longer holds: ' + from);
  return text.split(from).join(to);
}

function makeCertificate(dir) {
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-keyout', key, '-out', cert, '-subj', '/CN=' + publicHost,
    '-addext', 'subjectAltName=IP:' + publicHost], { stdio: 'ignore' });
  return { cert, key };
}

async function startNginx(dir, tlsPort, plainPort, upstreamPort) {
  const { cert, key } = makeCertificate(dir);
  let site = readFileSync(join(root, 'contrib/nginx/gabbleton.conf'), 'utf8');
  // The deployment guide shows this very file.
  assert.ok(readFileSync(join(root, 'docs/deploy.md'), 'utf8').includes('```nginx\n' + site + '```'),
    'docs/deploy.md does not show contrib/nginx/gabbleton.conf as it is');
  site = substitute(site, '    listen [::]:80;\n', '');
  site = substitute(site, '    listen [::]:443 ssl http2;\n', '');
  site = substitute(site, 'listen 80;', `listen ${publicHost}:${plainPort};`);
  site = substitute(site, 'listen 443 ssl http2;', `listen ${publicHost}:${tlsPort} ssl http2;`);
  site = substitute(site, 'https://$host:443$request_uri', `https://$host:${tlsPort}$request_uri`);
  site = substitute(site, 'root /usr/share/gabbleton;', `root ${join(root, 'contrib/nginx')};`);
  site = substitute(site, '/etc/letsencrypt/live/chat.example.org/fullchain.pem', cert);
  site = substitute(site, '/etc/letsencrypt/live/chat.example.org/privkey.pem', key);
  site = substitute(site, 'proxy_pass http://127.0.0.1:8001;',
    `proxy_pass http://127.0.0.1:${upstreamPort};\n        proxy_bind ${proxySource};`);
  writeFileSync(join(dir, 'gabbleton.conf'), site);

  // Everything nginx writes stays in its own directory.
  const temp = join(dir, 'temp');
  mkdirSync(temp);
  chmodSync(dir, 0o755);
  chmodSync(temp, 0o777);
  writeFileSync(join(dir, 'nginx.conf'), [
    `user ${userInfo().username};`,
    'worker_processes 1;',
    'daemon off;',
    `pid ${join(dir, 'nginx.pid')};`,
    `error_log ${join(dir, 'error.log')} warn;`,
    'events { worker_connections 64; }',
    'http {',
    `  access_log ${join(dir, 'access.log')};`,
    ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(
      (kind) => `  ${kind}_temp_path ${join(temp, kind)};`),
    `  include ${join(dir, 'gabbleton.conf')};`,
    '}',
    '',
  ].join('\n'));
  const nginx = spawn(nginxBinary,
    ['-p', dir + '/', '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  nginx.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => nginx.on('exit', resolve));
  await Promise.race([
    waitForPort(publicHost, tlsPort, 'nginx'),
    exited.then((code) => { throw new Error(`nginx exited with ${code}: ${stderr}`); }),
  ]);
  return { nginx, exited };
}

async function startServer(dir, tlsPort) {
  // The theme: its files by the names the server looks for (the links in
  // the theme folder resolved to their text).
  const theme = join(root, 'contrib/themes/modern');
  for (const name of readdirSync(theme)) {
    if (/\.htm$/i.test(name)) writeFileSync(join(dir, name), readFileSync(join(theme, name)));
  }
  return startGabbleton(binary, dir, {
    settings: 'PublicURL=https://' + publicHost + ':' + tlsPort + '/\r\n' +
      'TrustedProxy=' + proxySource + '\r\nCharset=utf-8\r\nConversation=1\r\n',
  });
}

const base = () => `https://${publicHost}:${tlsPort}/`;
const axeScript = join(root, 'tests/browser/node_modules/axe-core/axe.min.js');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every page a visitor reaches comes through nginx over TLS.
function assertThroughProxy(page) {
  assert.ok(page.url().startsWith(base()), 'left the proxy: ' + page.url());
}

// A visitor in a browser context of its own. `navigations` counts the
// documents its tab has loaded, so a message that shows up without any
// click can be told from one that came with a new page. `streams` records
// when each Listen stream's answer began.
async function newVisitor(browser, name, contextOptions = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const visitor = {
    name, context, page, navigations: 0, streams: [],
    script: contextOptions.javaScriptEnabled !== false,
  };
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) visitor.navigations++;
  });
  page.on('response', (response) => {
    if (response.url().includes('/Listen.X?')) {
      visitor.streams.push({ at: Date.now(), status: response.status(), headers: response.headers() });
    }
  });
  return visitor;
}

// Without a script the page never finishes loading while its frame listens,
// so a page counts as arrived once its document is parsed.
async function navigate(visitor, action) {
  await Promise.all([visitor.page.waitForNavigation({ waitUntil: 'domcontentloaded' }), action()]);
  assertThroughProxy(visitor.page);
}

async function openLoginForm(visitor) {
  await visitor.page.goto(base(), { waitUntil: 'domcontentloaded' });
  assertThroughProxy(visitor.page);
  assert.equal(await visitor.page.locator('form.gb-login fieldset legend').innerText(), 'Gender (Optional):');
}

async function chooseForum(visitor, gender = 'F') {
  await visitor.page.fill('#gb-name', visitor.name);
  await visitor.page.check(`input[name="Sex"][value="${gender}"]`);
  await visitor.page.fill('#gb-age', '30');
  await navigate(visitor, () => visitor.page.click('input[value="Choose a Forum"]'));
  assert.equal(await visitor.page.locator('table.gb-forums caption').innerText(), 'Forums');
  assert.match(await visitor.page.locator('table.gb-forums').innerText(), /Chess/);
}

// Resolves once the page's stream is open: the frame's list has begun, or
// (with the script) the stream's answer has arrived since `since`.
async function listening(visitor, since) {
  if (!visitor.script) {
    const frame = visitor.page.frameLocator('iframe.gb-frame');
    await frame.locator('ol.gb-live').waitFor({ state: 'attached' });
    // A live stream, not the stopgap page that reloads itself every 10 s.
    assert.equal(await frame.locator('ol.gb-busy').count(), 0);
    return;
  }
  for (let i = 0; i < 100 && !visitor.streams.some((s) => s.at >= since); i++) await sleep(100);
  const stream = visitor.streams.find((s) => s.at >= since);
  assert.ok(stream, `${visitor.name}'s page opened no stream`);
  assert.equal(stream.status, 200);
}

// Enters the forum of the selection page's nth Enter button.
async function enterForum(visitor, nth = 0) {
  const since = Date.now();
  await navigate(visitor, () => visitor.page.click(`input[value="Enter This Forum"] >> nth=${nth}`));
  assert.equal(await visitor.page.locator('#gb-message').getAttribute('name'), 'Message');
  assert.match(await visitor.page.locator('.gb-people').innerText(), new RegExp(visitor.name));
  // The frame is there exactly when no script runs.
  assert.equal(await visitor.page.locator('iframe.gb-frame').count(), visitor.script ? 0 : 1);
  await listening(visitor, since);
}

async function send(visitor, text) {
  const since = Date.now();
  await visitor.page.fill('#gb-message', text);
  await navigate(visitor, () => visitor.page.click('input[type="submit"][value="Send"]'));
  await listening(visitor, since);
}

// Where a visitor sees a message arrive: the frame, or the page's own list.
function arrived(visitor, text) {
  const place = visitor.script ? visitor.page.locator('#gb-list') : visitor.page.frameLocator('iframe.gb-frame');
  return place.locator('li.gb-row', { hasText: text });
}

// The document whose list receives new rows: the frame's, or the page's.
async function listenerDocument(visitor) {
  if (visitor.script) return visitor.page.mainFrame();
  const frame = await (await visitor.page.locator('iframe.gb-frame').elementHandle()).contentFrame();
  assert.ok(frame, `${visitor.name}'s page has no frame document`);
  return frame;
}

// The moment (ms since the epoch) a row holding `text` is in the receiver's
// list, at most 5 s on. With a script the page's own observer notes it; a
// page without JavaScript runs no observer (nor timers), so its frame is
// looked at every 10 ms (Playwright's own waiting polls too coarsely to
// time this).
async function watchForRow(visitor, document, text) {
  if (visitor.script) {
    await document.evaluate((wanted) => {
      const list = document.getElementById('gb-list');
      window.gbSeen = window.gbSeen || {};
      const check = () => {
        if ([...list.children].some((row) => row.textContent.includes(wanted))) {
          window.gbSeen[wanted] = Date.now();
          observer.disconnect();
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(list, { childList: true });
      check();
    }, text);
  }
  return async () => {
    const until = Date.now() + 5000;
    for (let i = 0; i < 500 && Date.now() < until; i++) {
      // Either way the moment is the browser's own: when the observer saw
      // the row, or when this look found it there (an upper bound).
      const at = visitor.script
        ? await document.evaluate((wanted) => window.gbSeen[wanted], text)
        : await document.evaluate((wanted) => ([...document.querySelectorAll('li.gb-row')]
          .some((row) => row.textContent.includes(wanted)) ? Date.now() : undefined), text);
      if (at) return at;
      await sleep(visitor.script ? 25 : 10);
    }
    return Infinity;
  };
}

// Sends a message and measures, for each receiver, how long after the
// sender's browser posted it its row was in the receiver's page (and,
// printed too, how long after the click on Send), with no new page in that
// tab meanwhile. `shown` is the text the row shows (a /me or /msg line
// shows differently from what was typed).
async function timeArrival(sender, text, receivers, shown = text) {
  const before = receivers.map((r) => r.navigations);
  const watches = await Promise.all(receivers.map(
    async (r) => watchForRow(r, await listenerDocument(r), shown)));
  const posted = sender.page.waitForRequest(
    (request) => request.method() === 'POST' && request.url().endsWith('/Forum.X'));
  const clicked = Date.now();
  const waits = watches.map((watch) => watch());
  await send(sender, text);
  const seen = await Promise.all(waits);
  // Chromium's wall clock, the same clock as Date.now() here.
  const postedAt = (await posted).timing().startTime;
  assert.ok(postedAt >= clicked - 50 && postedAt <= Math.min(...seen), `post at ${postedAt}, click at ${clicked}`);
  const delays = receivers.map((r, i) => {
    const ms = Math.round(seen[i] - postedAt);
    console.log(`proxy test: ${sender.name} -> ${r.name} (${r.script ? 'script' : 'frame'}): ` +
      `${ms} ms after the post, ${Math.round(seen[i] - clicked)} ms after the click`);
    assert.equal(r.navigations, before[i], `${r.name}'s tab loaded a page`);
    assert.ok(ms < 1000, `${r.name} saw "${shown}" only ${ms} ms after it was posted`);
    return ms;
  });
  return delays;
}

// axe-core on the page as it is, in light and in dark.
async function audit(visitor, what) {
  const page = visitor.page;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    if (!await page.evaluate(() => typeof window.axe === 'object')) {
      await page.addScriptTag({ path: axeScript });
    }
    const result = await page.evaluate(() => axe.run());
    const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    assert.deepEqual(found, [], `axe on the ${what} (${scheme})`);
    // Contrast really was judged, on text the theme colours.
    assert.ok(result.passes.some((p) => p.id === 'color-contrast'), `no contrast checked on the ${what}`);
    const unsure = result.incomplete.filter((r) => r.id === 'color-contrast').flatMap((r) => r.nodes);
    console.log(`proxy test: axe on the ${what} (${scheme}): ${result.passes.length} rules passed, ` +
      `none violated, contrast undecided on ${unsure.length} elements`);
  }
  await page.emulateMedia({ colorScheme: null });
}

// The page on a phone: laid out for its width, text readable without
// zooming, every control a touch target of at least 44 CSS pixels.
async function assertPhoneLayout(visitor, what) {
  const layout = await visitor.page.evaluate(() => {
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const texts = [...document.querySelectorAll('main, main *')].filter((e) => shown(e) &&
      [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ''));
    const scale = window.visualViewport.scale;
    const controls = [...document.querySelectorAll(
      'main input:not([type=hidden i]):not([type=radio i]), main a[href], main input[type=radio i] + label')]
      .filter(shown).map((e) => {
        const box = e.getBoundingClientRect();
        return { what: e.outerHTML.slice(0, 60), height: box.height * scale, width: box.width * scale };
      });
    return {
      width: document.documentElement.clientWidth,
      scrollWidth: document.documentElement.scrollWidth,
      texts: texts.length,
      smallest: Math.min(...texts.map((e) => parseFloat(getComputedStyle(e).fontSize) * scale)),
      controls,
    };
  });
  assert.equal(layout.width, 390, `the ${what} is not laid out for the phone`);
  assert.ok(layout.scrollWidth <= 390, `the ${what} is wider than the phone: ${layout.scrollWidth}`);
  assert.ok(layout.texts >= 3, `no text measured on the ${what}`);
  assert.ok(layout.smallest >= 14, `text of ${layout.smallest} px on the ${what}`);
  assert.ok(layout.controls.length >= 1, `no controls measured on the ${what}`);
  for (const control of layout.controls) {
    assert.ok(control.height >= 43.5 && control.width >= 43.5,
      `a small touch target on the ${what}: ${JSON.stringify(control)}`);
  }
}

// Where a box sits on the page.
const box = (visitor, selector) => visitor.page.locator(selector).boundingBox();

const dir = mkdtempSync(join(tmpdir(), 'gabbleton-proxy-'));
const serverDir = join(dir, 'server');
const nginxDir = join(dir, 'nginx');
mkdirSync(serverDir);
mkdirSync(nginxDir);
// A copy of its own, so that a rebuild meanwhile cannot pull the server (or
// the ctl call) from under the test.
const binary = join(dir, 'gabbleton');
copyFileSync(builtBinary, binary);
chmodSync(binary, 0o755);
const tlsPort = await freePort(publicHost);
const plainPort = await freePort(publicHost);
const { server, port } = await startServer(serverDir, tlsPort);
const serverExit = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
let proxy;
let browser;
try {
  proxy = await startNginx(nginxDir, tlsPort, plainPort, port);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });

  // Plain HTTP is sent on to TLS, on its port.
  const plain = await fetch(`http://${publicHost}:${plainPort}/Gabbleton/`, { redirect: 'manual' });
  assert.equal(plain.status, 301);
  assert.equal(plain.headers.get('location'), base() + 'Gabbleton/');

  // Ida reads with the script, on a desktop; axe looks at each page she sees.
  const ida = await newVisitor(browser, 'Ida', { viewport: { width: 1280, height: 800 } });
  await openLoginForm(ida);
  await audit(ida, 'login form');
  await chooseForum(ida);
  await audit(ida, 'selection page');
  await enterForum(ida);
  assert.match(ida.streams.at(-1).headers['content-type'], /^text\/html; charset=utf-8$/i);

  // Eve listens in her frame for the whole test, longer than nginx's
  // proxy_read_timeout: the server's heartbeats must keep her stream open.
  const eve = await newVisitor(browser, 'Eve', { javaScriptEnabled: false });
  await openLoginForm(eve);
  await chooseForum(eve);
  await enterForum(eve);
  const eveListens = Date.now();
  const eveLoaded = eve.navigations;
  const eveStreams = eve.streams.length;

  // Zoë and Bob have no JavaScript: their pages listen in the frame.
  const zoe = await newVisitor(browser, 'Zoë', { javaScriptEnabled: false });
  await openLoginForm(zoe);
  await chooseForum(zoe);
  await enterForum(zoe);
  const greeting = 'Grüße, Привет, 你好 👋';
  await timeArrival(zoe, greeting, [ida]);
  assert.equal(await zoe.page.locator('#gb-list li.gb-row', { hasText: greeting }).count(), 1,
    'Zoë does not see her own message');

  const bob = await newVisitor(browser, 'Bob', { javaScriptEnabled: false });
  await openLoginForm(bob);
  await chooseForum(bob, 'M');
  await enterForum(bob);
  assert.equal(await bob.page.locator('#gb-list li.gb-row', { hasText: greeting }).count(), 1,
    'Bob does not see Zoë\'s message');

  // The measurements: each frame reader sees the other's message within a
  // second, without a click; so does the script reader.
  await timeArrival(bob, 'Hallo Zoë 😀', [zoe, ida]);
  await timeArrival(zoe, '/me winkt Bob zu', [bob, ida], 'winkt Bob zu');
  assert.match(await arrived(bob, 'winkt Bob zu').getAttribute('class'), /\bgb-action\b/);
  await timeArrival(bob, '/msg Ida Psst, Ida', [ida], 'Psst, Ida');
  assert.match(await arrived(ida, 'Psst, Ida').getAttribute('class'), /\bgb-private\b/);
  // Rows come in order, so once Zoë has Bob's next message she would have
  // had the private one before it.
  await timeArrival(bob, 'Bis gleich', [zoe, ida]);
  assert.equal(await arrived(zoe, 'Psst').count(), 0, 'Zoë reads a private message to Ida');

  // The participants list names everyone, with no addresses; the server saw
  // the visitors' address that nginx forwarded, never nginx's own.
  const people = await zoe.page.locator('.gb-people').innerText();
  for (const name of ['Ida', 'Zoë', 'Bob', 'Eve']) assert.match(people, new RegExp(name));
  assert.ok(!/127\.0\.0/.test(people), 'the participants list shows an address: ' + people);
  // `gabbleton ctl participants` lines read "1: Zoë (F/30) from 127.0.0.1, idle 3 s".
  const listed = execFileSync(binary, ['ctl', 'participants', '0'],
    { cwd: serverDir, encoding: 'utf8', timeout: 10_000 }).trim().split('\n')
    .map((line) => /^\d+: (.+) \([^)]*\) from (\S+), idle/.exec(line));
  assert.ok(listed.every(Boolean), 'unexpected participants lines');
  assert.deepEqual(listed.map((m) => m[1]).sort(), ['Bob', 'Eve', 'Ida', 'Zoë']);
  for (const m of listed) assert.equal(m[2], '127.0.0.1', m[0]);

  // Ida's page now holds rows the script added (New, private, action).
  assert.ok(await ida.page.locator('#gb-list li.gb-new.gb-private').count() >= 1);
  assert.ok(await ida.page.locator('#gb-list li.gb-new.gb-action').count() >= 1);
  await audit(ida, 'conversation page');
  // The desktop puts who is here beside the messages, at the top.
  const messagesBox = await box(ida, 'section.gb-messages');
  const peopleBox = await box(ida, 'section.gb-people');
  assert.ok(peopleBox.x >= messagesBox.x + messagesBox.width && peopleBox.y === messagesBox.y,
    `the participants are not beside the messages: ${JSON.stringify([messagesBox, peopleBox])}`);
  // Focus shows: from the message box, Tab reaches Send with a ring.
  await ida.page.focus('#gb-message');
  await ida.page.keyboard.press('Tab');
  const ring = await ida.page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return { value: document.activeElement.value, style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
  });
  assert.deepEqual(ring, { value: 'Send', style: 'solid', width: 3 });

  // A private message to no one: the page says why, above the box.
  await send(ida, '/msg Nobody hello?');
  assert.match(await ida.page.locator('form.gb-compose .gb-notice[role="status"]').innerText(), /No one named/);
  await audit(ida, 'conversation page with its notice');

  // A name in use: the notice between the login templates.
  const again = await newVisitor(browser, 'Bob', { viewport: { width: 390, height: 844 } });
  await openLoginForm(again);
  await chooseForum(again);
  await navigate(again, () => again.page.click('input[value="Enter This Forum"] >> nth=0'));
  assert.match(await again.page.locator('main .gb-notice[role="alert"]').innerText(), /is in use/);
  await audit(again, 'name-in-use notice');
  await assertPhoneLayout(again, 'name-in-use notice');

  // A phone, with the script: each page is laid out for its width.
  const phoneOptions = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
  const pia = await newVisitor(browser, 'Pia', phoneOptions);
  await openLoginForm(pia);
  await assertPhoneLayout(pia, 'phone login form');
  await chooseForum(pia);
  await assertPhoneLayout(pia, 'phone selection page');
  await enterForum(pia);
  await timeArrival(zoe, 'Hallo Pia', [pia]);
  await assertPhoneLayout(pia, 'phone conversation page');
  const phoneMessages = await box(pia, 'section.gb-messages');
  const phonePeople = await box(pia, 'section.gb-people');
  assert.ok(phonePeople.y >= phoneMessages.y + phoneMessages.height,
    'on the phone the participants are not below the messages');

  // Without a script on the phone, the frame fits the width too.
  const phoneFrame = await newVisitor(browser, 'Max', { ...phoneOptions, javaScriptEnabled: false });
  await openLoginForm(phoneFrame);
  await chooseForum(phoneFrame, 'M');
  await enterForum(phoneFrame);
  await timeArrival(pia, 'Hallo Max', [phoneFrame]);
  await assertPhoneLayout(phoneFrame, 'phone conversation page without a script');

  // nginx gives up on an upstream silent for proxy_read_timeout (35 s); Eve's
  // stream has outlived that on heartbeats alone, and still brings rows.
  const readTimeout = Number(/proxy_read_timeout (\d+)s;/.exec(
    readFileSync(join(root, 'contrib/nginx/gabbleton.conf'), 'utf8'))[1]);
  for (let i = 0; i < 120 && Date.now() - eveListens < (readTimeout + 5) * 1000; i++) await sleep(500);
  assert.ok(Date.now() - eveListens >= (readTimeout + 5) * 1000, 'Eve has not listened long enough');
  await timeArrival(zoe, 'Still there, Eve?', [eve]);
  assert.equal(eve.navigations, eveLoaded, 'Eve\'s page was loaded again');
  assert.equal(eve.streams.length, eveStreams, 'Eve\'s frame opened its stream again');
  console.log(`proxy test: Eve's frame stream stayed open ${Math.round((Date.now() - eveListens) / 1000)} s`);

  const shots = process.env.GABBLETON_THEME_SHOTS;
  if (shots) {
    // A conversation of two in the Chess forum, read with the script: the
    // desktop in light, the phone in dark.
    const ada = await newVisitor(browser, 'Ada', { viewport: { width: 1280, height: 800 }, colorScheme: 'light' });
    const lea = await newVisitor(browser, 'Lea', { ...phoneOptions, colorScheme: 'dark' });
    for (const visitor of [ada, lea]) {
      await openLoginForm(visitor);
      await chooseForum(visitor);
      await enterForum(visitor, 1);
    }
    const lines = [[ada, 'Hello everyone, who is up for a game tonight?'],
      [lea, 'Hi Ada! Writing from the bus.'], [ada, '/me sets up the board'],
      [lea, '/msg Ada Shall we start at eight?'], [ada, '/msg Lea Eight it is, see you then!'],
      [ada, 'Zoë and Bob said they might join later.'], [lea, 'Great, I will bring the clock.']];
    for (const [visitor, text] of lines) {
      const shown = text.replace(/^\/me /, '').replace(/^\/msg \S+ /, '');
      await timeArrival(visitor, text, [ada, lea].filter((v) => v !== visitor), shown);
    }
    await ada.page.locator('#gb-message').blur();
    await ada.page.screenshot({ path: join(shots, 'theme-desktop.png') });
    await lea.page.locator('#gb-message').blur();
    await lea.page.screenshot({ path: join(shots, 'theme-phone.png'), fullPage: true });
  }

  // The server stops: a page or a post through nginx gets the maintenance
  // page with 503, never nginx's own 502.
  server.kill('SIGTERM');
  assert.equal(await serverExit, 0, 'the server ended with a failure status');
  const late = await newVisitor(browser, 'Lou');
  const closed = await late.page.goto(base() + 'Gabbleton/', { waitUntil: 'load' });
  assert.equal(closed.status(), 503);
  assert.equal(await late.page.title(), 'The chat is closed for maintenance');
  assert.equal(await late.page.locator('h1').innerText(), 'The chat is closed for maintenance');
  await audit(late, 'maintenance page');
  const post = await late.context.request.post(base() + 'Forum.X', { form: { Message: 'anyone?' } });
  assert.equal(post.status(), 503);
  assert.match(await post.text(), /<title>The chat is closed for maintenance<\/title>/);

  console.log('proxy test: frame and script readers chatted through nginx over TLS; ' +
    'axe found nothing; the phone pages read well; the stopped server\'s visitors read the maintenance page');
} finally {
  if (browser) await browser.close();
  if (proxy) {
    proxy.nginx.kill('SIGQUIT');
    await proxy.exited;
  }
  if (server.exitCode === null && server.signalCode === null) server.kill('SIGTERM');
  // A sanitizer report (a leak, say) ends the server with a failure status.
  assert.equal(await serverExit, 0, 'the server ended with a failure status');
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(guard);
}
