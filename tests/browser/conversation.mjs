// Conversation mode (Conversation=1) in a real browser, on the unthemed site:
// live delivery through the frame with JavaScript off and through the page's
// own script with it on, an open stream keeping its reader in the forum, a
// reloaded post stored once, private messages and actions, and axe-core on
// every page a visitor can reach. Starts the gabbleton binary named by
// GABBLETON_BINARY in temporary working directories and drives Debian's
// Chromium with playwright-core.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startGabbleton } from './server.mjs';

const binary = process.env.GABBLETON_BINARY;
assert.ok(binary, 'GABBLETON_BINARY must name the server binary');
const axePath = join(dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');

const servers = [];

// The whole test is bounded, whatever hangs; its servers end with it.
const guard = setTimeout(() => {
  console.error('conversation test: time limit reached');
  for (const server of servers) server.kill('SIGKILL');
  process.exit(1);
}, 150_000);

// A message typed in one browser must show in another's within this.
const DeliveryLimitMs = 1000;
const figures = [];

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

async function stopServer(server) {
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  server.kill('SIGTERM');
  // A sanitizer report (a leak, say) ends the server with a failure status.
  assert.equal(await exited, 0, 'the server ended with a failure status');
}

// A visitor's browser. Every address it is sent to is 127.0.0.1's (the
// settings name it, the stream's address is relative, no link is followed);
// nothing else is routed, so no request waits on the test driver.
// `blockStreams` keeps the visitor from listening at all.
async function newVisitor(browser, { js = false, blockStreams = false } = {}) {
  const context = await browser.newContext({ javaScriptEnabled: js });
  if (blockStreams) await context.route('**/Listen.X?*', (route) => route.abort());
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  return { context, page, js, blockStreams };
}

// Without JavaScript the page's streaming frame holds its load event back for
// as long as the reader listens, so navigations wait for the document only.
async function navigate(visitor, action) {
  await Promise.all([
    visitor.page.waitForNavigation({ waitUntil: visitor.js ? 'load' : 'domcontentloaded' }),
    action(),
  ]);
}

async function openLogin(visitor, port) {
  await visitor.page.goto(`http://127.0.0.1:${port}/Gabbleton/`,
    { waitUntil: visitor.js ? 'load' : 'domcontentloaded' });
}

// Login form filled through its labels, then the selection page.
async function chooseForum(visitor, port, name) {
  await openLogin(visitor, port);
  const { page } = visitor;
  await page.getByLabel('Name (Required):').fill(name);
  await page.getByRole('group', { name: 'Gender (Optional):' }).getByLabel('Female').check();
  await page.getByLabel('Age (Optional):').fill('30');
  await navigate(visitor, () => page.click('input[value="Choose a Forum"]'));
  assert.equal(await page.locator('table.gb-forums td', { hasText: 'Chess' }).count(), 1);
}

async function enterForum(visitor) {
  await navigate(visitor, () => visitor.page.click('input[value="Enter This Forum"] >> nth=0'));
}

// With JavaScript, the page's script has begun reading the stream once the
// stream's answer has come.
function streamAnswered(visitor) {
  return visitor.js && !visitor.blockStreams
    ? visitor.page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/Listen.X'))
    : null;
}

async function enter(browser, port, name, options) {
  const visitor = await newVisitor(browser, options);
  visitor.name = name;
  await chooseForum(visitor, port, name);
  const stream = streamAnswered(visitor);
  await enterForum(visitor);
  await stream;
  // Without JavaScript the page's list is not shown (the frame is the
  // conversation), but it is there.
  await rowOf(visitor.page.locator('#gb-list'), '...has entered the Forum', name)
    .waitFor({ state: visitor.js ? 'visible' : 'attached' });
  return visitor;
}

// The row of the list (page or frame) whose text and author are these.
function rowOf(list, text, author) {
  return list.locator('li.gb-row')
    .filter({ has: list.page().locator('.gb-name', { hasText: new RegExp(`^${author}$`) }) })
    .filter({ hasText: text });
}

function frameList(visitor) {
  return visitor.page.frameLocator('iframe.gb-frame').locator('ol.gb-live');
}

// Waits until the frame's stream has begun: its list is there.
async function listening(visitor) {
  await frameList(visitor).waitFor({ state: 'attached' });
}

// Types a line and sends it; returns once the answer (the conversation page
// or a notice) is in.
async function post(visitor, text) {
  await visitor.page.fill('#gb-message', text);
  await navigate(visitor, () => visitor.page.click('input[value="Send"]'));
}

// The moment the row is first there, looked for every 10 ms (a frame
// without JavaScript runs no observer of its own, and a locator's wait looks
// ever more seldom); null when it has not come by the deadline.
async function arrival(row, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  for (let attempt = 0; attempt < timeoutMs / 10 && performance.now() < deadline; ++attempt) {
    if (await row.count() > 0) return performance.now();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return null;
}

// Milliseconds from the sender's submit (the browser sending the form) to the
// row's appearance in `list`, and from the click that led to it (the test
// driver's own time to click comes on top).
async function delivery(sender, text, list, typed = text) {
  await sender.page.fill('#gb-message', typed);
  const row = rowOf(list, text, sender.name);
  assert.equal(await row.count(), 0);
  const sent = sender.page.waitForNavigation({ waitUntil: sender.js ? 'load' : 'domcontentloaded' });
  const stream = streamAnswered(sender);
  const submitted = sender.page.waitForRequest((r) => r.method() === 'POST' &&
    new URL(r.url()).pathname.endsWith('/Forum.X'));
  let submitMoment = null;
  submitted.then(() => { submitMoment = performance.now(); });
  const click = performance.now();
  const seen = arrival(row, 5_000);
  await sender.page.click('input[value="Send"]');
  const end = await seen;
  assert.ok(end !== null, `"${text}" did not arrive within 5 s`);
  await submitted;
  await sent;
  await stream;
  return { ms: Math.round(end - submitMoment), fromClick: Math.round(end - click) };
}

function report(figure, what, text, limit = DeliveryLimitMs) {
  figures.push(figure.ms);
  console.log(`conversation test: ${what} in ${figure.ms} ms after the submit ` +
    `(${figure.fromClick} ms after the click)`);
  assert.ok(figure.ms < limit, `"${text}" took ${figure.ms} ms: ${what}`);
}

async function peopleNames(page) {
  return page.locator('section.gb-people li .gb-name').allTextContents();
}

async function checkAccessibility(page, what) {
  await page.addScriptTag({ path: axePath });
  const results = await page.evaluate(() => axe.run());
  if (results.violations.length > 0) {
    console.error(`axe violations on ${what}:\n` + JSON.stringify(results.violations, null, 2));
  }
  assert.equal(results.violations.length, 0, `axe found violations on ${what}`);
  console.log(`conversation test: axe finds no violations on ${what} (${results.passes.length} rules pass)`);
}

async function noticeText(page) {
  return (await page.locator('main').innerText()).replace(/\s+/g, ' ');
}

// Two servers: one with the usual idle limit, one with a short one whose
// visitors wait out the limit while the first server's visits go on.
const IdleLimit = 5;
const dir = mkdtempSync(join(tmpdir(), 'gabbleton-conversation-'));
const idleDir = mkdtempSync(join(tmpdir(), 'gabbleton-conversation-'));
let browser = null;
try {
  const starting = [
    startGabbleton(binary, dir, { settings: 'Conversation=1\r\n' }),
    startGabbleton(binary, idleDir, { idleLimit: IdleLimit, settings: 'Conversation=1\r\n' }),
  ];
  const started = await Promise.allSettled(starting);
  servers.push(...started.filter((r) => r.status === 'fulfilled').map((r) => r.value.server));
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
  const [{ port }, { port: idlePort }] = started.map((r) => r.value);
  assert.notEqual(port, idlePort);
  browser = await launchBrowser();

  // With the short idle limit, Frank's tab stays open on his page (its frame
  // listening) and Hank's never listens; neither posts for IdleLimit + 10 s.
  const [frank, hank] = await Promise.all([
    enter(browser, idlePort, 'Frank'),
    enter(browser, idlePort, 'Hank', { js: true, blockStreams: true }),
  ]);
  await listening(frank);
  const idleSince = performance.now();

  // JavaScript off: each visitor's frame shows the other's messages live.
  const [alice, bob] = await Promise.all([enter(browser, port, 'Alice'), enter(browser, port, 'Bob')]);
  await Promise.all([listening(alice), listening(bob)]);
  const said = [];
  for (let round = 1; round <= 3; ++round) {
    for (const [sender, reader] of [[alice, bob], [bob, alice]]) {
      const text = `Round ${round} from ${sender.name}`;
      report(await delivery(sender, text, frameList(reader)),
        `without JavaScript, ${sender.name} -> ${reader.name}'s frame`, text);
      said.push({ text, author: sender.name });
      await listening(sender);
    }
  }
  // The page a post answers still holds the earlier conversation, newest first.
  for (const visitor of [alice, bob]) {
    const list = visitor.page.locator('#gb-list');
    for (const { text, author } of said) {
      if (text === said.at(-1).text && visitor === alice) continue;  // Bob's last post came later
      assert.equal(await rowOf(list, text, author).count(), 1,
        `${visitor.name}'s page lost "${text}"`);
    }
  }
  const bobRows = await bob.page.locator('#gb-list li.gb-row .gb-text').allTextContents();
  assert.equal(bobRows[0], said.at(-1).text, 'the newest row is not at the top');
  assert.ok(bobRows.indexOf('Round 1 from Alice') > bobRows.indexOf('Round 3 from Alice'));

  // A reloaded post: the browser sends the same page again, the server stores once.
  const posts = [];
  alice.page.on('request', (request) => {
    if (request.method() === 'POST' && (request.postData() || '').includes('Only+once')) {
      posts.push(request.postData());
    }
  });
  await post(alice, 'Only once');
  await rowOf(frameList(bob), 'Only once', 'Alice').waitFor();
  await alice.page.reload({ waitUntil: 'domcontentloaded' });
  assert.equal(posts.length, 2, 'the reload did not send the post again');
  assert.equal(posts[0], posts[1], 'the reload sent another form');
  await listening(alice);
  // Rows come in order: once this one is in, a second copy would be too.
  await post(alice, 'After the reload');
  await rowOf(frameList(bob), 'After the reload', 'Alice').waitFor();
  assert.equal(await rowOf(frameList(bob), 'Only once', 'Alice').count(), 1, 'Bob saw the post twice');
  assert.equal(await rowOf(alice.page.locator('#gb-list'), 'Only once', 'Alice').count(), 1,
    'Alice\'s page shows the post twice');
  await post(bob, 'Seen it');
  assert.equal(await rowOf(bob.page.locator('#gb-list'), 'Only once', 'Alice').count(), 1,
    'Bob\'s fresh page shows the post twice');
  console.log('conversation test: a reloaded post was stored once');

  // A private message reaches its recipient and not a third visitor; /me is an action.
  const carol = await enter(browser, port, 'Carol');
  await Promise.all([listening(carol), listening(bob), listening(alice)]);
  await post(alice, '/msg Bob secret');
  const privateRow = (list) => rowOf(list, 'secret', 'Alice').and(list.locator('li.gb-private'));
  await privateRow(frameList(bob)).waitFor();
  assert.match(await privateRow(frameList(bob)).innerText(), /private to Bob/);
  assert.equal(await privateRow(alice.page.locator('#gb-list')).count(), 1,
    'the sender does not see her private message');
  await post(alice, '/me waves');
  const action = (list) => list.locator('li.gb-action').filter({ hasText: /\* Alice waves$/ });
  await action(frameList(carol)).waitFor();
  await action(frameList(bob)).waitFor();
  assert.equal(await action(alice.page.locator('#gb-list')).count(), 1);
  assert.equal(await frameList(carol).locator('li.gb-private').count(), 0, 'Carol saw a private row');
  assert.equal(await frameList(carol).getByText('secret').count(), 0, 'Carol saw the secret');
  await post(carol, 'Anything new?');
  assert.equal(await carol.page.locator('#gb-list li.gb-private').count(), 0);
  assert.equal(await carol.page.locator('#gb-list').getByText('secret').count(), 0,
    'Carol\'s page shows the secret');
  await post(bob, 'Got it');
  assert.equal(await privateRow(bob.page.locator('#gb-list')).count(), 1);
  console.log('conversation test: /msg reached Bob only; /me showed as an action');

  // JavaScript on: the page reads the stream itself and finishes loading.
  const [dan, eve] = await Promise.all([
    enter(browser, port, 'Dan', { js: true }), enter(browser, port, 'Eve', { js: true })]);
  // Alice's line is private to Dan, so his page shows every kind of row to axe below.
  for (const [sender, reader, prefix] of [[eve, dan, ''], [alice, dan, '/msg Dan '], [dan, eve, '']]) {
    const text = `Scripted hello from ${sender.name}`;
    report(await delivery(sender, text, reader.page.locator('#gb-list'), prefix + text),
      `with JavaScript, ${sender.name} -> ${reader.name}'s list`, text);
    assert.equal(await reader.page.evaluate(() => document.readyState), 'complete',
      `${reader.name}'s tab is still loading`);
    assert.equal(await reader.page.locator('#gb-list li.gb-row .gb-text').first().innerText(), text,
      'the streamed row is not at the top of the list');
    if (sender === eve) assert.equal(await dan.page.locator('iframe').count(), 0);
  }
  assert.equal(await dan.page.locator('#gb-list li.gb-private').count(), 1);
  assert.equal(await eve.page.locator('#gb-list').getByText('Scripted hello from Alice').count(), 0,
    'Eve\'s page shows a line private to Dan');

  // axe-core on each page a visitor meets.
  const checker = await newVisitor(browser, { js: true });
  await openLogin(checker, port);
  await checkAccessibility(checker.page, 'the login form');
  await chooseForum(checker, port, 'alice ');
  await checkAccessibility(checker.page, 'the selection page');
  await enterForum(checker);
  // The name is shown as others read it, without the blank after it.
  assert.match(await noticeText(checker.page), /The name "alice" is in use in this forum\./);
  await checkAccessibility(checker.page, 'the name-in-use notice');
  await checkAccessibility(dan.page, 'the conversation page');
  // The login form asks for its name itself; its post without one meets the server's notice.
  await openLogin(checker, port);
  await checker.page.locator('form.gb-login').evaluate((form) => { form.noValidate = true; });
  await navigate(checker, () => checker.page.click('input[value="Choose a Forum"]'));
  assert.match(await noticeText(checker.page), /You MUST have User Name\.\.\.\./);
  await checkAccessibility(checker.page, 'the user-name notice');
  await eve.page.locator('form.gb-compose input[name="Key"]')
    .evaluate((key) => { key.value = key.value.replace(/^./, (c) => (c === '0' ? '1' : '0')); });
  await post(eve, 'With a forged key');
  assert.match(await noticeText(eve.page), /Your session has ended\./);
  await checkAccessibility(eve.page, 'the session-ended notice');
  assert.equal(await rowOf(dan.page.locator('#gb-list'), 'With a forged key', 'Eve').count(), 0);

  // Back to the short idle limit.
  await frank.page.waitForTimeout(Math.max(0, (IdleLimit + 10) * 1000 - (performance.now() - idleSince)));
  const idleSeconds = Math.round((performance.now() - idleSince) / 1000);
  // Hank's slot is freed by the server's periodic sweep once he is idle too
  // long, so his key no longer names a participant when he posts.
  await post(hank, 'Am I still here?');
  assert.match(await noticeText(hank.page), /You were away longer than \d+ seconds\./,
    'a visitor without a stream stayed past the idle limit');
  console.log(`conversation test: Hank, who never listened, was answered: ${await noticeText(hank.page)}`);

  const grace = await enter(browser, idlePort, 'Grace');
  await listening(grace);
  assert.deepEqual((await peopleNames(grace.page)).sort(), ['Frank', 'Grace']);
  assert.equal(await grace.page.locator('#gb-list').getByText('Am I still here?').count(), 0);
  console.log('conversation test: Grace finds Frank listed: ' +
    (await grace.page.locator('section.gb-people li', { hasText: 'Frank' }).innerText()));
  report(await delivery(frank, 'Still listening', frameList(grace)),
    `Frank, listening for ${idleSeconds} s without a post, posted; Grace's frame showed it`, 'Still listening');
  assert.equal(await frank.page.locator('.gb-notice').count(), 0);
  assert.equal(await rowOf(frank.page.locator('#gb-list'), 'Still listening', 'Frank').count(), 1);
} finally {
  if (browser) await browser.close();
  const stopped = await Promise.allSettled(servers.map(stopServer));
  rmSync(dir, { recursive: true, force: true });
  rmSync(idleDir, { recursive: true, force: true });
  clearTimeout(guard);
  // Reported without hiding the error that may have brought us here.
  for (const { status, reason } of stopped) {
    if (status === 'rejected') {
      console.error('conversation test:', reason.message);
      process.exitCode = 1;
    }
  }
}
const sorted = figures.toSorted((a, b) => a - b);
console.log(`conversation test: deliveries (ms) ${figures.join(', ')}; median ${sorted[sorted.length >> 1]}, ` +
  `max ${sorted.at(-1)}`);
