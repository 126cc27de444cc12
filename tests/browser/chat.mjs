// A real browser through the whole visit: login form, forum selection, chat.
// Starts the gabbleton binary named by GABBLETON_BINARY in a temporary working
// directory and drives Debian's Chromium with playwright-core.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startGabbleton } from './server.mjs';

const binary = process.env.GABBLETON_BINARY;
assert.ok(binary, 'GABBLETON_BINARY must name the server binary');

// The whole test is bounded, whatever hangs.
const guard = setTimeout(() => {
  console.error('browser test: time limit reached');
  process.exit(1);
}, 120_000);

function startServer(dir, idleLimit = 120) {
  return startGabbleton(binary, dir, { idleLimit });
}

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

// A visitor's browser. The notices link to the login form through the
// machine's own address; that traffic is carried to 127.0.0.1 on the same
// port, so the test talks to nothing but the loopback.
async function newVisitor(browser) {
  const context = await browser.newContext();
  await context.route((url) => url.hostname !== '127.0.0.1', async (route) => {
    const url = new URL(route.request().url());
    url.hostname = '127.0.0.1';
    await route.fulfill({ response: await route.fetch({ url: url.toString() }) });
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  return { context, page };
}

// The notice's text, and its link back to the login form, which the visitor follows.
async function followNoticeLink(page, port, text) {
  assert.match(await page.content(), text);
  const link = page.locator('a', { hasText: 'Forum Selection form to login again.' });
  assert.match(await link.getAttribute('href'), new RegExp(`^http://[0-9.]+:${port}/Gabbleton/$`));
  await Promise.all([page.waitForNavigation(), link.click()]);
  assert.equal(await page.locator('input[value="Choose a Forum"]').count(), 1);
}

// Login form, name and gender, then the selection page's Main Forum button.
async function enterMainForum(browser, port, name, gender) {
  const { context, page } = await newVisitor(browser);
  await page.goto(`http://127.0.0.1:${port}/Gabbleton/`);
  await page.fill('input[name="UserName"]', name);
  await page.check(`input[name="Sex"][value="${gender}"]`);
  await page.fill('input[name="Age"]', '30');
  await Promise.all([page.waitForNavigation(), page.click('input[value="Choose a Forum"]')]);
  assert.match(await page.content(), /Chess/);
  await Promise.all([page.waitForNavigation(), page.click('input[value="Enter This Forum"] >> nth=0')]);
  assert.match(await page.content(), /has entered the Forum/);
  return { context, page };
}

const dir = mkdtempSync(join(tmpdir(), 'gabbleton-browser-'));
const { server, port } = await startServer(dir);
const browser = await launchBrowser();
try {
  const alice = await enterMainForum(browser, port, 'Alice', 'F');
  await alice.page.fill('input[name="Message"]', 'Hello from Alice');
  await Promise.all([alice.page.waitForNavigation(), alice.page.click('input[value="Chat"]')]);
  const aliceView = await alice.page.content();
  assert.match(aliceView, /Hello from Alice/);
  assert.match(aliceView, /<I>Alice \[127\.0\.0\.1\]<\/I><BR>Sex\/Age:F\/30/i);

  const bob = await enterMainForum(browser, port, 'Bob', 'M');
  const bobView = await bob.page.content();
  assert.match(bobView, /Hello from Alice/);
  assert.match(bobView, /<I>Alice \[127\.0\.0\.1\]<\/I>/i);
  assert.match(bobView, /<I>Bob \[127\.0\.0\.1\]<\/I>/i);
  console.log('browser test: two visitors chatted in the Main Forum');

  // A visitor who submits the login form without a name.
  const nameless = await newVisitor(browser);
  await nameless.page.goto(`http://127.0.0.1:${port}/Gabbleton/`);
  await Promise.all([nameless.page.waitForNavigation(),
    nameless.page.click('input[value="Choose a Forum"]')]);
  await followNoticeLink(nameless.page, port, /You MUST have User Name\.\.\.\./);
  console.log('browser test: a visitor without a name was sent back to the login form');
} finally {
  await browser.close();
  await stopServer(server);
  rmSync(dir, { recursive: true, force: true });
}

// A page left longer than the idle limit gets the timed-out notice.
const idleDir = mkdtempSync(join(tmpdir(), 'gabbleton-browser-'));
const { server: idleServer, port: idlePort } = await startServer(idleDir, 1);
const idleBrowser = await launchBrowser();
try {
  const carol = await enterMainForum(idleBrowser, idlePort, 'Carol', 'F');
  await carol.page.waitForTimeout(2_500);
  await Promise.all([carol.page.waitForNavigation(), carol.page.click('input[value="Listen"]')]);
  await followNoticeLink(carol.page, idlePort,
    /You have timed out\.\.\.\(Idle for more than 1 seconds\.\)/);
  console.log('browser test: an idle visitor was timed out and sent back to the login form');
} finally {
  await idleBrowser.close();
  await stopServer(idleServer);
  rmSync(idleDir, { recursive: true, force: true });
  clearTimeout(guard);
}
