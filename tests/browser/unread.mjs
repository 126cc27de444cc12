// A hidden tab's title in conversation mode, in a real browser with
// JavaScript on: it counts the rows that arrive while hidden, marks the count
// when one of them names the reader, and is given back when the tab is seen.
// The row naming the reader is marked in words, and a visitor's address is a
// link that opens apart. Starts the binary named by GABBLETON_BINARY and
// drives Debian's Chromium with playwright-core.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startGabbleton } from './server.mjs';

const binary = process.env.GABBLETON_BINARY;
assert.ok(binary, 'GABBLETON_BINARY must name the server binary');

let server = null;
const guard = setTimeout(() => {
  console.error('unread test: time limit reached');
  if (server) server.kill('SIGKILL');
  process.exit(1);
}, 90_000);

async function enter(browser, port, name) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  await page.goto(`http://127.0.0.1:${port}/Gabbleton/`, { waitUntil: 'load' });
  await page.getByLabel('Name (Required):').fill(name);
  await Promise.all([page.waitForNavigation(), page.click('input[value="Choose a Forum"]')]);
  const listening = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/Listen.X'));
  await Promise.all([page.waitForNavigation(), page.click('input[value="Enter This Forum"] >> nth=0')]);
  await listening;
  return page;
}

async function post(page, text) {
  await page.fill('#gb-message', text);
  await Promise.all([page.waitForNavigation(), page.click('input[value="Send"]')]);
}

// Headless Chromium keeps every tab visible, so the tab is hidden and shown
// as the browser would tell the page: document.hidden and a visibilitychange.
async function setHidden(page, hidden) {
  await page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    Object.defineProperty(document, 'visibilityState', {
      configurable: true, get: () => (value ? 'hidden' : 'visible'),
    });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

async function titleBecomes(page, title) {
  await page.waitForFunction((t) => document.title === t, title, { timeout: 5_000 })
    .catch(async () => assert.fail(`title ${JSON.stringify(await page.title())}, not ${JSON.stringify(title)}`));
}

// Until the row is in the page's list (put there by its script).
async function rowArrives(page, text) {
  await page.locator('#gb-list li.gb-row', { hasText: text }).first()
    .waitFor({ state: 'attached', timeout: 5_000 });
}

const dir = mkdtempSync(join(tmpdir(), 'gabbleton-unread-'));
let browser = null;
try {
  const started = await startGabbleton(binary, dir, { settings: 'Conversation=1\r\nFloodLimit=0\r\n' });
  server = started.server;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const bob = await enter(browser, started.port, 'Bob');
  const alice = await enter(browser, started.port, 'Alice');
  await rowArrives(bob, 'Alice: ...has entered the Forum');
  const title = await bob.title();
  assert.ok(title.length > 0 && !title.startsWith('('), 'a seen tab keeps its title');

  await setHidden(bob, true);
  await post(alice, 'hello all');
  await titleBecomes(bob, `(1) ${title}`);
  await post(alice, 'see https://example.org/x.');
  await titleBecomes(bob, `(2) ${title}`);
  await post(alice, 'and you, BOB?');
  await titleBecomes(bob, `(3!) ${title}`);
  await post(alice, 'one more');
  await titleBecomes(bob, `(4!) ${title}`);

  // Seen again: the title is the page's own, the count starts anew.
  await setHidden(bob, false);
  await titleBecomes(bob, title);
  await setHidden(bob, true);
  await post(alice, 'after a look');
  await titleBecomes(bob, `(1) ${title}`);
  await setHidden(bob, false);
  await titleBecomes(bob, title);

  // A row that arrives while the tab is seen changes nothing.
  await post(alice, 'while seen');
  await rowArrives(bob, 'while seen');
  assert.equal(await bob.title(), title);

  // The mention is marked in words for Bob, and not for Alice.
  const mention = bob.locator('#gb-list li.gb-mention', { hasText: 'and you, BOB?' });
  assert.equal(await mention.count(), 1);
  assert.match(await mention.innerText(), /Mentions you/);
  assert.equal(await alice.locator('#gb-list li.gb-mention').count(), 0);

  // The address is a link that opens apart and vouches for nothing.
  const link = bob.locator('#gb-list li.gb-row a', { hasText: 'https://example.org/x' });
  assert.equal(await link.getAttribute('href'), 'https://example.org/x');
  assert.equal(await link.getAttribute('rel'), 'nofollow noopener ugc');
  assert.equal(await link.getAttribute('target'), '_blank');
  console.log('unread test: titles counted, mention marked, link as meant');
} finally {
  clearTimeout(guard);
  if (browser) await browser.close();
  if (server) {
    const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
    server.kill('SIGTERM');
    assert.equal(await exited, 0, 'the server ended with a failure status');
  }
  rmSync(dir, { recursive: true, force: true });
}
