// The pages that turn a visitor away, in a real browser, with axe-core in
// light and in dark: the 403 page for a banned address, nginx's maintenance
// page (which must also bring a page, or a chat frame without JavaScript,
// back by itself once the server answers), and the conversation notices
// (user name missing, name in use, forum full, session ended) on the
// unthemed site and with contrib/themes/modern installed, where a forum's
// own page names the forum, as text, in its title and heading. Starts the
// gabbleton binary named by GABBLETON_BINARY and drives Debian's Chromium
// with playwright-core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, startGabbleton } from './server.mjs';

const binary = process.env.GABBLETON_BINARY;
assert.ok(binary, 'GABBLETON_BINARY must name the server binary');
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const axePath = join(root, 'tests/browser/node_modules/axe-core/axe.min.js');
const maintenancePath = join(root, 'contrib/nginx/maintenance.html');

const servers = [];
let helper = null;

// The whole test is bounded, whatever hangs; its servers end with it.
const guard = setTimeout(() => {
  console.error('refusals test: time limit reached');
  for (const server of servers) server.kill('SIGKILL');
  process.exit(1);
}, 150_000);

// A banned visitor comes through the trusted proxy (this test) with this
// address; the browser itself is on 127.0.0.1, which stays admitted.
const BannedVisitor = '203.0.113.9';
// The most participants one forum holds.
const ForumSeats = 100;
// A forum whose name is text that reads like markup.
const MarkupForum = 'Tom & Jerry\'s <Den>';

async function stopServer(server) {
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  server.kill('SIGTERM');
  // A sanitizer report (a leak, say) ends the server with a failure status.
  assert.equal(await exited, 0, 'the server ended with a failure status');
}

async function newVisitor(browser, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  return { context, page };
}

async function navigate(page, action) {
  const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  return response;
}

// What every page a visitor is turned away with has: a title, a language,
// a viewport for phones, a heading; and axe-core finds nothing in light or
// dark (with the contrast of its text judged).
async function audit(page, what) {
  const basics = await page.evaluate(() => ({
    title: document.title.trim(),
    lang: document.documentElement.lang,
    viewport: document.querySelector('meta[name="viewport"]')?.content ?? '',
    headings: document.querySelectorAll('h1').length,
    themed: document.querySelector('h1.gb-title') !== null,
  }));
  assert.notEqual(basics.title, '', `the ${what} has no title`);
  assert.equal(basics.lang, 'en', `the ${what} names no language`);
  assert.match(basics.viewport, /width=device-width/, `the ${what} is not laid out for phones`);
  assert.equal(basics.headings, 1, `the ${what} has ${basics.headings} h1 headings`);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    if (!await page.evaluate(() => typeof window.axe === 'object')) {
      await page.addScriptTag({ path: axePath });
    }
    const result = await page.evaluate(() => axe.run());
    const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    assert.deepEqual(found, [], `axe on the ${what} (${scheme})`);
    assert.ok(result.passes.some((p) => p.id === 'color-contrast'), `no contrast checked on the ${what}`);
    console.log(`refusals test: axe on the ${what} (${scheme}): ${result.passes.length} rules passed, none violated`);
  }
  await page.emulateMedia({ colorScheme: null });
  return basics;
}

const mainText = async (page) => (await page.locator('main').innerText()).replace(/\s+/g, ' ');

// ---- The 403 page ----

async function checkBannedPage(browser, port, dir) {
  const banned = execFileSync(binary, ['ctl', 'ban', BannedVisitor],
    { cwd: dir, encoding: 'utf8', timeout: 10_000 });
  assert.match(banned, new RegExp(`^${BannedVisitor.replaceAll('.', '\\.')} banned`));
  const visitor = await newVisitor(browser, { extraHTTPHeaders: { 'X-Forwarded-For': BannedVisitor } });
  try {
    const answer = await visitor.page.goto(`http://127.0.0.1:${port}/Gabbleton/`, { waitUntil: 'load' });
    assert.equal(answer.status(), 403);
    const basics = await audit(visitor.page, '403 page');
    assert.equal(basics.title, 'Not admitted');
    assert.equal(await visitor.page.locator('h1').innerText(), 'Not admitted');
    assert.equal(await mainText(visitor.page), 'Not admitted Your address is not admitted to this server.');
    assert.equal(await visitor.page.locator('meta[name="color-scheme"]').getAttribute('content'), 'light dark');
  } finally {
    await visitor.context.close();
  }
}

// ---- The maintenance page ----

// A stand-in for nginx in front of a server that stops: while `down`, every
// address but /room (a page with a frame, that stays up) is answered with
// the maintenance page and 503, as nginx's error_page gives it; once up,
// they answer again.
async function startStandIn(maintenance) {
  const state = { down: true, served: [] };
  const server = createServer((request, response) => {
    if (request.url === '/room') {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!DOCTYPE html><html lang="en"><title>Room</title><h1>Room</h1>' +
        '<iframe title="New messages" src="/frame"></iframe>');
      return;
    }
    state.served.push(`${request.method} ${request.url} ${state.down ? 'down' : 'up'}`);
    if (state.down) {
      response.writeHead(503, { 'Content-Type': 'text/html' });
      response.end(maintenance);
    } else {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!DOCTYPE html><html lang="en"><title>Back</title><p id="back">Back at ' +
        request.url + '</p>');
    }
  });
  const port = await freePort();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { server, port, state };
}

async function checkMaintenancePage(browser) {
  const maintenance = readFileSync(maintenancePath, 'utf8');
  // Without scripts the page reloads itself; with them it waits for the chat.
  assert.match(maintenance, /<noscript><meta http-equiv="refresh" content="10"><\/noscript>/);
  const visitor = await newVisitor(browser);
  try {
    await visitor.page.goto(pathToFileURL(maintenancePath).href, { waitUntil: 'load' });
    const basics = await audit(visitor.page, 'maintenance page');
    assert.equal(basics.title, 'The chat is closed for maintenance');
    assert.equal(await visitor.page.locator('h1').innerText(), basics.title);
    assert.match(await mainText(visitor.page), /tries again by itself every 10 seconds/);
  } finally {
    await visitor.context.close();
  }

  // Pages with and without scripts, and the frame of a page without them
  // (a chat stream whose server went away), shown the maintenance page come
  // back by themselves once the server answers; with scripts, not before.
  helper = await startStandIn(maintenance);
  const { port, state } = helper;
  const plain = await newVisitor(browser, { javaScriptEnabled: false });
  const scripted = await newVisitor(browser);
  try {
    const closed = await plain.page.goto(`http://127.0.0.1:${port}/plain`, { waitUntil: 'load' });
    assert.equal(closed.status(), 503);
    assert.equal(await plain.page.title(), 'The chat is closed for maintenance');
    const room = await plain.context.newPage();
    await room.goto(`http://127.0.0.1:${port}/room`, { waitUntil: 'load' });
    const frame = room.frameLocator('iframe');
    assert.equal(await frame.locator('h1').innerText(), 'The chat is closed for maintenance');
    let scriptedLoads = 0;
    scripted.page.on('framenavigated', (f) => { if (f === scripted.page.mainFrame()) scriptedLoads++; });
    await scripted.page.goto(`http://127.0.0.1:${port}/scripted`, { waitUntil: 'load' });
    assert.equal(await scripted.page.title(), 'The chat is closed for maintenance');

    // A while down: past the first refresh, and the script's first look.
    await new Promise((resolve) => setTimeout(resolve, 11_000));
    const loads = (path) => state.served.filter((line) => line === `GET ${path} down`).length;
    assert.ok(loads('/plain') >= 2, 'the page without scripts did not reload: ' + state.served.join('; '));
    assert.ok(loads('/frame') >= 2, 'the frame did not reload: ' + state.served.join('; '));
    assert.equal(scriptedLoads, 1, 'the page with scripts reloaded while the chat was down');
    assert.ok(loads('/scripted') >= 2, 'the script did not look: ' + state.served.join('; '));

    state.down = false;
    // Each looks again at most 10 s on; 20 s is ample.
    for (const [where, path] of [[plain.page, '/plain'], [frame, '/frame'], [scripted.page, '/scripted']]) {
      await where.locator('#back').waitFor({ timeout: 20_000 });
      assert.equal(await where.locator('#back').innerText(), 'Back at ' + path);
    }
    assert.equal(await room.title(), 'Room');
  } finally {
    await plain.context.close();
    await scripted.context.close();
  }
  console.log('refusals test: pages and a frame shown the maintenance page came back by themselves: ' +
    state.served.join('; '));
}
// ---- The conversation notices ----

function installTheme(dir) {
  // The theme's files by the names the server looks for (its links resolved to their text).
  const theme = join(root, 'contrib/themes/modern');
  for (const name of readdirSync(theme)) {
    if (/\.htm$/i.test(name)) writeFileSync(join(dir, name), readFileSync(join(theme, name)));
  }
}

async function openLogin(page, port) {
  await page.goto(`http://127.0.0.1:${port}/Gabbleton/`, { waitUntil: 'load' });
}

async function chooseForum(page, port, name) {
  await openLogin(page, port);
  await page.fill('input[name="UserName"]', name);
  await navigate(page, () => page.click('input[value="Choose a Forum"]'));
  assert.match(await page.locator('table.gb-forums').innerText(), /Chess/);
}

// The Enter form of forum `forum` on the selection page.
const enterButton = (forum) => `form:has(input[name="Forum_ID"][value="${forum}"]) input[value="Enter This Forum"]`;

async function checkNotices(browser, port, dir, site) {
  execFileSync(binary, ['ctl', 'forum', 'add', ...MarkupForum.split(' ')], { cwd: dir, timeout: 10_000 });
  const visitor = await newVisitor(browser);
  const { page } = visitor;
  const notices = [];
  try {
    // The login form asks for a name itself; posted without one anyway.
    await openLogin(page, port);
    await page.locator('form.gb-login').evaluate((form) => { form.noValidate = true; });
    await navigate(page, () => page.click('input[value="Choose a Forum"]'));
    assert.match(await mainText(page), /You MUST have User Name/);
    notices.push(await audit(page, `user-name notice of the login form (${site})`));

    // The selection page's entry with its name taken out.
    await chooseForum(page, port, 'Nameless');
    await page.locator('form:has(input[name="Forum_ID"][value="0"]) input[name="UserName"]')
      .evaluate((field) => { field.value = ''; });
    await navigate(page, () => page.click(enterButton(0)));
    assert.match(await mainText(page), /You MUST have User Name/);
    notices.push(await audit(page, `user-name notice of the selection page (${site})`));

    // Alice is in the forum with the odd name, which her page names in its
    // title and heading, as text; a second Alice is told the name is in use.
    const alice = await newVisitor(browser);
    await chooseForum(alice.page, port, 'Alice');
    await navigate(alice.page, () => alice.page.click(enterButton(2)));
    assert.equal(await alice.page.locator('#gb-message').count(), 1, 'Alice did not enter');
    assert.equal(await alice.page.title(), MarkupForum);
    assert.equal(await alice.page.locator('h1').innerText(), MarkupForum);
    await chooseForum(page, port, 'Alice');
    await navigate(page, () => page.click(enterButton(2)));
    assert.match(await mainText(page), /The name "Alice" is in use in this forum\./);
    notices.push(await audit(page, `name-in-use notice (${site})`));

    // Chess filled to its last seat by others; the next one is turned away.
    await chooseForum(page, port, 'Latecomer');
    const entered = await page.evaluate(async (seats) => {
      const form = document.querySelector('form:has(input[name="Forum_ID"][value="1"])');
      let count = 0;
      for (let i = 0; i < seats; i++) {
        const fields = new URLSearchParams(new FormData(form));
        fields.set('UserName', `Guest ${i}`);
        // Each comes from a selection page of its own: the form's entry token
        // would take them all to the first one's seat.
        fields.delete('Page');
        const answer = await fetch(form.action, { method: 'POST', body: fields });
        if ((await answer.text()).includes(`Message as <b>Guest ${i}</b>`)) count++;
      }
      return count;
    }, ForumSeats);
    assert.equal(entered, ForumSeats, 'the others did not all find a seat');
    await navigate(page, () => page.click(enterButton(1)));
    assert.match(await mainText(page), /This forum is full\./);
    notices.push(await audit(page, `forum-full notice (${site})`));

    // Alice's page posts with a key that names no one.
    await alice.page.locator('form.gb-compose input[name="Key"]')
      .evaluate((key) => { key.value = key.value.replace(/^./, (c) => (c === '0' ? '1' : '0')); });
    await alice.page.fill('#gb-message', 'With a forged key');
    await navigate(alice.page, () => alice.page.click('input[value="Send"]'));
    assert.match(await mainText(alice.page), /Your session has ended\./);
    notices.push(await audit(alice.page, `session-ended notice (${site})`));
    await alice.context.close();
  } finally {
    await visitor.context.close();
  }
  return notices;
}

const plainDir = mkdtempSync(join(tmpdir(), 'gabbleton-refusals-'));
const themedDir = mkdtempSync(join(tmpdir(), 'gabbleton-refusals-'));
let browser = null;
try {
  installTheme(themedDir);
  // No share per address and seats for 100: the forum fills from this one browser.
  const settings = 'Conversation=1\r\nParticipantsPerAddress=0\r\nMaxParticipants=100\r\nCharset=utf-8\r\n';
  const started = await Promise.allSettled([
    startGabbleton(binary, plainDir, { settings: settings + 'TrustedProxy=127.0.0.1\r\n' }),
    startGabbleton(binary, themedDir, { settings }),
  ]);
  servers.push(...started.filter((r) => r.status === 'fulfilled').map((r) => r.value.server));
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
  const [{ port: plainPort }, { port: themedPort }] = started.map((r) => r.value);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });

  await checkBannedPage(browser, plainPort, plainDir);
  await checkMaintenancePage(browser);
  const plain = await checkNotices(browser, plainPort, plainDir, 'unthemed');
  const themed = await checkNotices(browser, themedPort, themedDir, 'modern theme');
  // The theme dresses every notice, and keeps its own title there.
  assert.ok(themed.every((basics) => basics.themed && basics.title === 'Gabbleton'), JSON.stringify(themed));
  assert.ok(plain.every((basics) => !basics.themed), JSON.stringify(plain));
  console.log('refusals test: notice titles unthemed: ' + plain.map((b) => b.title).join(', ') +
    '; themed: ' + themed.map((b) => b.title).join(', '));
} finally {
  if (browser) await browser.close();
  if (helper) {
    helper.server.closeAllConnections();
    await new Promise((resolve) => helper.server.close(resolve));
  }
  const stopped = await Promise.allSettled(servers.map(stopServer));
  rmSync(plainDir, { recursive: true, force: true });
  rmSync(themedDir, { recursive: true, force: true });
  clearTimeout(guard);
  for (const { status, reason } of stopped) {
    if (status === 'rejected') {
      console.error('refusals test:', reason.message);
      process.exitCode = 1;
    }
  }
}
