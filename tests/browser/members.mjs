// Members and moderators in conversation mode, in a real browser: a member
// and a moderator added with `gabbleton ctl member add` while the server
// runs; a member's name (and one that folds to it) entering only with its
// password, a few tries a minute; a moderator's row numbers, /delete taking
// a row off every open page and frame without a reload; the marks of members
// and moderators on rows and in the people list; a guest's /delete and /kick
// refused; the people list following who enters and leaves, with JavaScript
// and without; and axe-core on the pages a member and a refused guest meet.
// Starts the binary named by GABBLETON_BINARY and drives Debian's Chromium
// with playwright-core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startGabbleton } from './server.mjs';

const binary = process.env.GABBLETON_BINARY;
assert.ok(binary, 'GABBLETON_BINARY must name the server binary');
const axePath = join(dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');

let server = null;
const guard = setTimeout(() => {
  console.error('members test: time limit reached');
  if (server) server.kill('SIGKILL');
  process.exit(1);
}, 150_000);

const MemberName = 'Zoë';
const MemberPassword = 'rook and pawn 7';
const ModeratorName = 'Mod';
const ModeratorPassword = 'queen side 9';
// How long a change may take to reach another open page.
const LiveWait = 5_000;
// Entries with a password counted per address and minute before the server
// answers "too many tries".
const TriesPerMinute = 5;

function say(text) {
  console.log('members test: ' + text);
}

// The control socket of the test's own server (in its working directory),
// named, so that no other server's is ever asked.
function ctl(dir, args, input) {
  return execFileSync(binary, ['ctl', '--control', join(dir, 'gabbleton.sock'), ...args],
    { cwd: dir, input, encoding: 'utf8', timeout: 15_000 });
}

// The participants of forum 0 by name, as `ctl participants` lists them
// ("1: Zoë (F/30) from 127.0.0.1, idle 3 s").
function participants(dir) {
  return ctl(dir, ['participants', '0']).trim().split('\n').filter((line) => line !== '')
    .map((line) => {
      const match = /^\d+: (.+?) \([^)]*\) from /.exec(line);
      assert.ok(match, 'unexpected participants line: ' + line);
      return match[1];
    });
}

// A visitor's browser. `js` false is a context without JavaScript, as a
// reader who turned it off; `switchable` keeps scripts off the page the same
// way, but through a session of the test's own, so that they can be turned
// on for axe-core once the page is laid out as a script-less browser lays it.
async function newVisitor(browser, name, { js = true, switchable = false } = {}) {
  const context = await browser.newContext({ javaScriptEnabled: js });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const visitor = { name, context, page, js: js && !switchable, loads: 0, frameLoads: 0 };
  if (switchable) {
    visitor.cdp = await context.newCDPSession(page);
    await visitor.cdp.send('Emulation.setScriptExecutionDisabled', { value: true });
  }
  // Every load of the page and of its frame is counted: live changes must
  // come without either.
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) visitor.loads++;
    else visitor.frameLoads++;
  });
  return visitor;
}

// Without JavaScript the page's streaming frame holds its load event back for
// as long as the reader listens, so navigations wait for the document only.
async function navigate(visitor, action) {
  await Promise.all([
    visitor.page.waitForNavigation({ waitUntil: visitor.js ? 'load' : 'domcontentloaded' }),
    action(),
  ]);
}

// With JavaScript the page reads its stream once loaded; without, its frame
// does. Either way the reader listens once this returns.
async function toConversation(visitor, action) {
  const stream = visitor.js
    ? visitor.page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/Listen.X'))
    : null;
  await navigate(visitor, action);
  assert.equal(await visitor.page.locator('#gb-message').count(), 1,
    `${visitor.name} is not on the conversation page: ${await mainText(visitor.page)}`);
  if (stream) await stream;
  else await frameList(visitor).waitFor({ state: 'attached' });
}

async function chooseForum(visitor, port, name) {
  await visitor.page.goto(`http://127.0.0.1:${port}/Gabbleton/`,
    { waitUntil: visitor.js ? 'load' : 'domcontentloaded' });
  await visitor.page.getByLabel('Name (Required):').fill(name);
  await navigate(visitor, () => visitor.page.click('input[value="Choose a Forum"]'));
}

// The entry form of the first forum, where everyone here enters.
const entryForm = (visitor) => visitor.page.locator('form:has(input[name="Forum_ID"][value="0"])');
const passwordField = (visitor) => entryForm(visitor).getByLabel('Password:');
const enterButton = (visitor) => entryForm(visitor).locator('input[value="Enter This Forum"]');

async function enter(browser, port, name, options = {}) {
  const visitor = await newVisitor(browser, name, options);
  await chooseForum(visitor, port, name);
  if (options.password !== undefined) await passwordField(visitor).fill(options.password);
  await toConversation(visitor, () => enterButton(visitor).click());
  return visitor;
}

async function post(visitor, text) {
  await visitor.page.fill('#gb-message', text);
  await toConversation(visitor, () => visitor.page.click('input[value="Send"]'));
}

const mainText = async (page) => (await page.locator('main').innerText()).replace(/\s+/g, ' ');

function frameList(visitor) {
  return visitor.page.frameLocator('iframe.gb-frame').locator('ol.gb-live');
}

// The conversation as the reader sees it: the page's list with JavaScript,
// the frame without.
function conversation(visitor) {
  return visitor.js ? visitor.page.locator('#gb-list') : frameList(visitor);
}

function rowOf(visitor, text) {
  return conversation(visitor).locator('li.gb-row', { hasText: text });
}

// A person's entry in the people list the reader sees live: the page's
// section with JavaScript, the frame's entries without; the name is found as
// a word of the entry, whatever else the entry says.
function personOf(visitor, name) {
  const entries = visitor.js
    ? visitor.page.locator('section.gb-people li')
    : visitor.page.frameLocator('iframe.gb-frame').locator('li.gb-person');
  return entries.filter({ hasText: new RegExp(`(^|[^\\p{L}])${name}([^\\p{L}]|$)`, 'u') });
}

// A frame without a script cannot take back what it was sent: a later line
// hides an earlier one. So what a reader sees is what is visible.
async function arrives(locator, what) {
  await locator.filter({ visible: true }).first().waitFor({ state: 'attached', timeout: LiveWait })
    .catch(() => assert.fail(`${what} did not show within ${LiveWait} ms`));
}

async function goes(locator, what) {
  await locator.filter({ visible: true }).first().waitFor({ state: 'detached', timeout: LiveWait })
    .catch(() => assert.fail(`${what} still shows after ${LiveWait} ms`));
}

// The number of the row, from its id ("m12").
async function rowNumber(row) {
  const id = await row.getAttribute('id');
  assert.match(id ?? '', /^m\d+$/, 'a row without its number as id');
  return Number(id.slice(1));
}

async function classesOf(locator) {
  return (await locator.getAttribute('class') ?? '').split(/\s+/).filter(Boolean);
}

// axe-core in one document (a frame's own, without the frames it holds).
async function axeIn(frame, what) {
  await frame.addScriptTag({ path: axePath });
  const result = await frame.evaluate(() => axe.run(document, { iframes: false }));
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(found, [], `axe on ${what}`);
  assert.ok(result.passes.length > 0, `axe checked nothing on ${what}`);
  say(`axe on ${what}: ${result.passes.length} rules passed, none violated`);
}

// A page whose scripts are off is checked with them switched on for the
// check only (axe-core is a script, and a page without scripts runs no
// timer): its layout is the script-less one, already parsed (the frame in
// <noscript> is a frame), and the page's own script, parsed while scripts
// were off, never runs.
async function axeWithoutScripts(visitor, what) {
  await visitor.cdp.send('Emulation.setScriptExecutionDisabled', { value: false });
  try {
    await axeIn(visitor.page.mainFrame(), what);
    const frame = await (await visitor.page.locator('iframe.gb-frame').elementHandle()).contentFrame();
    assert.ok(frame, `${what} has no frame`);
    await axeIn(frame, `the frame of ${what}`);
  } finally {
    await visitor.cdp.send('Emulation.setScriptExecutionDisabled', { value: true });
  }
}

// Each part runs to its end or its first failure; the parts after it still
// run (a part that leans on a failed one fails too), and any failure fails
// the test.
const outcomes = [];
async function part(title, body) {
  try {
    await body();
    outcomes.push(`passed: ${title}`);
  } catch (error) {
    outcomes.push(`FAILED: ${title}: ${error.message.split('\n')[0]}`);
    console.error(`members test: FAILED: ${title}\n${error.stack}`);
    process.exitCode = 1;
  }
}

const dir = mkdtempSync(join(tmpdir(), 'gabbleton-members-'));
let browser = null;
try {
  const started = await startGabbleton(binary, dir,
    { settings: 'Conversation=1\r\nFloodLimit=0\r\nCharset=utf-8\r\n' });
  server = started.server;
  const { port } = started;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  let zoe = null;
  let mod = null;
  let gus = null;
  let nora = null;
  const removedRow = (reader) =>
    conversation(reader).locator('li.gb-action', { hasText: `* ${ModeratorName} removed a message` });

  await part('1. members added by ctl enter with their passwords; a folded name without one stays out', async () => {
    const added = [
      ctl(dir, ['member', 'add', MemberName], MemberPassword + '\n'),
      ctl(dir, ['member', 'add', ModeratorName, '--moderator'], ModeratorPassword + '\n'),
    ];
    assert.match(added[0], new RegExp(`^member ${MemberName} added`), added[0]);
    assert.match(added[1], new RegExp(`^moderator ${ModeratorName} added`), added[1]);
    assert.deepEqual(ctl(dir, ['member', 'list']).trim().split('\n').sort(),
      [`${ModeratorName} (moderator)`, MemberName].sort());
    say('ctl added them: ' + added.map((line) => line.trim()).join(' | '));

    const triesFrom = Date.now();
    zoe = await enter(browser, port, MemberName, { password: MemberPassword });
    mod = await enter(browser, port, ModeratorName, { password: ModeratorPassword });
    let tries = 2;
    say(`${MemberName} and ${ModeratorName} entered with their passwords`);

    // A guest types the member's name in capitals: the selection page asks
    // for the password, and neither none nor a wrong one lets the guest in.
    const folded = MemberName.toUpperCase();
    assert.equal(folded, 'ZOË');
    const guest = await newVisitor(browser, folded);
    await chooseForum(guest, port, folded);
    await passwordField(guest).waitFor({ state: 'visible', timeout: 2_000 })
      .catch(() => assert.fail(`the selection page asks ${folded} for no password`));
    // The field is required; the form is sent without it anyway.
    await entryForm(guest).evaluate((form) => { form.noValidate = true; });
    await navigate(guest, () => enterButton(guest).click());
    assert.equal(await guest.page.title(), 'Password needed', 'no password: ' + await mainText(guest.page));
    assert.match(await mainText(guest.page), /"Zoë" is a member's name: it enters only with its password\./);
    say(`${folded} without a password was told: ${await guest.page.locator('.gb-notice').innerText()}`);

    await chooseForum(guest, port, folded);
    await passwordField(guest).fill('not the password');
    await navigate(guest, () => enterButton(guest).click());
    tries++;
    assert.equal(await guest.page.title(), 'Wrong password', 'a wrong password: ' + await mainText(guest.page));
    assert.match(await mainText(guest.page), /Wrong password for "ZOË": you did not enter\./);
    say(`${folded} with a wrong password was told: ${await guest.page.locator('.gb-notice').innerText()}`);
    // 6. axe on the wrong-password notice.
    await axeIn(guest.page.mainFrame(), 'the wrong-password notice');

    // Tries go on from this address until the server turns it away.
    for (; tries < TriesPerMinute; tries++) {
      await chooseForum(guest, port, folded);
      await passwordField(guest).fill('still not it ' + tries);
      await navigate(guest, () => enterButton(guest).click());
      assert.equal(await guest.page.title(), 'Wrong password', `try ${tries + 1}: ` + await mainText(guest.page));
    }
    await chooseForum(guest, port, folded);
    await passwordField(guest).fill(MemberPassword);
    await navigate(guest, () => enterButton(guest).click());
    const seconds = Math.round((Date.now() - triesFrom) / 1000);
    assert.ok(seconds < 60, `the tries took ${seconds} s, longer than the minute they are counted in`);
    assert.equal(await guest.page.title(), 'Too many tries',
      `try ${tries + 1} within ${seconds} s: ` + await mainText(guest.page));
    assert.match(await mainText(guest.page),
      /Too many password tries from your address: please try again in \d+ seconds?\./);
    say(`try ${tries + 1} within ${seconds} s, with the right password, was told: ` +
      await guest.page.locator('.gb-notice').innerText());
    await guest.context.close();

    // Nothing of the refused guest was kept: no participant, no entering
    // row, no entry in the people list of a page made afterwards.
    assert.deepEqual(participants(dir).sort(), [ModeratorName, MemberName].sort());
    await post(zoe, 'Hello from a member');
    const names = await zoe.page.locator('section.gb-people li .gb-name').allTextContents();
    assert.deepEqual(names.sort(), [ModeratorName, MemberName].sort(), 'the people list after the refusals');
    assert.equal(await zoe.page.locator('#gb-list li.gb-row', { hasText: new RegExp(folded) }).count(), 0,
      `a row of ${folded} was stored`);
    say(`after the refusals the people list reads ${JSON.stringify(names)}; ` +
      `ctl lists ${JSON.stringify(participants(dir))}`);
  });

  await part('2a. the moderator sees row numbers, on the page and on streamed rows; others do not', async () => {
    gus = await enter(browser, port, 'Gus');
    nora = await enter(browser, port, 'Nora', { js: false });
    await post(gus, 'Please remove this');
    for (const reader of [mod, zoe, nora]) {
      await arrives(rowOf(reader, 'Please remove this'), `Gus's row on ${reader.name}'s page`);
    }
    // Every row of the moderator's page carries its number, the one streamed
    // in since the page loaded too.
    const numbers = await mod.page.locator('#gb-list li.gb-row').evaluateAll((rows) =>
      rows.map((row) => [row.id, row.querySelector('.gb-number')?.textContent ?? null]));
    say(`the moderator's page shows, by row: ${numbers.map(([id, shown]) => `${id}=${shown}`).join(' ')}`);
    assert.ok(numbers.length >= 4, 'the moderator\'s page holds too few rows');
    for (const [id, shown] of numbers) {
      assert.equal(shown, '#' + id.slice(1), `row ${id} on the moderator's page`);
    }
    for (const reader of [gus, zoe, nora]) {
      assert.equal(await conversation(reader).locator('.gb-number').count(), 0, `${reader.name} sees row numbers`);
    }
    say('Gus, Zoë and Nora (no JavaScript) see no row numbers');
  });

  await part('2b. /delete takes the row off the open pages and the script-less frame without a reload', async () => {
    const doomed = await rowNumber(rowOf(mod, 'Please remove this'));
    const readers = [gus, zoe, nora];
    const loadsBefore = readers.map((v) => [v.loads, v.frameLoads]);
    // The counts do count: every page was loaded, and Nora's frame.
    assert.ok(loadsBefore.every(([loads]) => loads > 0) && nora.frameLoads > 0, JSON.stringify(loadsBefore));
    await post(mod, `/delete ${doomed}`);
    assert.equal(await mod.page.locator('.gb-notice').count(), 0,
      '/delete was answered with a notice: ' + await mainText(mod.page));
    assert.equal(await rowOf(mod, 'Please remove this').count(), 0, 'the moderator\'s page still shows the row');
    await arrives(removedRow(mod), 'the removal on the moderator\'s page');
    for (const reader of readers) await arrives(removedRow(reader), `the removal line on ${reader.name}'s page`);
    say(`/delete ${doomed}: each page shows "${await removedRow(gus).innerText()}"`);
    for (const reader of [gus, zoe]) {
      await reader.page.locator(`#gb-list #m${doomed}`).waitFor({ state: 'detached', timeout: LiveWait })
        .catch(() => assert.fail(`row #m${doomed} is still in ${reader.name}'s list after ${LiveWait} ms`));
    }
    await goes(rowOf(nora, 'Please remove this'), 'the removed row in Nora\'s frame');
    assert.deepEqual(readers.map((v) => [v.loads, v.frameLoads]), loadsBefore,
      'a page or frame was loaded again for the removal');
    say(`/delete ${doomed}: the row left Gus's and Zoë's lists and Nora's frame without a reload`);
  });

  await part('3. member and moderator marks on rows and people entries; none on a guest\'s', async () => {
    await post(mod, 'Moderator here');
    await post(gus, 'Guest here');
    for (const reader of [zoe, nora]) {
      await arrives(rowOf(reader, 'Guest here'), `Gus's second row on ${reader.name}'s page`);
    }
    const marks = [
      { name: ModeratorName, text: 'Moderator here', member: true, moderator: true },
      { name: MemberName, text: 'Hello from a member', member: true, moderator: false },
      { name: 'Gus', text: 'Guest here', member: false, moderator: false },
    ];
    for (const reader of [gus, zoe, nora]) {
      for (const { name, text, member, moderator } of marks) {
        const row = rowOf(reader, text);
        assert.equal(await row.count(), 1, `${reader.name} sees "${text}" ${await row.count()} times`);
        const classes = await classesOf(row);
        assert.equal(classes.includes('gb-member'), member, `${name}'s row on ${reader.name}'s page: ${classes}`);
        assert.equal(classes.includes('gb-moderator'), moderator, `${name}'s row on ${reader.name}'s page: ${classes}`);
      }
    }
    for (const { name, text, member, moderator } of marks) {
      const entry = personOf(gus, name);
      assert.equal(await entry.count(), 1, `${name} is not in Gus's people list`);
      const classes = await classesOf(entry);
      assert.equal(classes.includes('gb-member'), member, `${name}'s people entry: ${classes}`);
      assert.equal(classes.includes('gb-moderator'), moderator, `${name}'s people entry: ${classes}`);
      say(`${name}: row ${JSON.stringify(await classesOf(rowOf(gus, text)))}, people entry ${JSON.stringify(classes)}`);
    }
  });

  await part('4. a guest\'s /delete and /kick are refused in words, and nothing is stored or removed', async () => {
    const kept = await rowNumber(rowOf(gus, 'Hello from a member'));
    const removals = await Promise.all([mod, nora].map((reader) => removedRow(reader).count()));
    for (const typed of [`/delete ${kept}`, `/kick ${MemberName}`]) {
      await post(gus, typed);
      const notice = gus.page.locator('.gb-notice');
      assert.equal(await notice.count(), 1, `Gus typed ${typed} and was told nothing`);
      assert.equal(await notice.innerText(), 'Only a moderator can use /kick and /delete; nothing was sent.',
        `Gus typed ${typed}`);
      say(`Gus typed "${typed}" and was told: ${await notice.innerText()}`);
    }
    // Rows come in order: once Zoë's next line is in, whatever the refused
    // commands might have sent would be too.
    await post(zoe, 'Still here');
    for (const reader of [mod, nora]) {
      await arrives(rowOf(reader, 'Still here'), `Zoë's later row on ${reader.name}'s page`);
    }
    for (const [i, reader] of [mod, nora].entries()) {
      assert.equal(await conversation(reader).locator(`#m${kept}:visible`).count(), 1,
        `message ${kept} was removed from ${reader.name}'s page`);
      assert.equal(await removedRow(reader).count(), removals[i], `${reader.name} sees another removal`);
      assert.equal(await conversation(reader).locator('li.gb-row', { hasText: /\/delete|\/kick|removed Zo/ }).count(), 0,
        `a refused command reached ${reader.name}`);
    }
    assert.ok(participants(dir).includes(MemberName), `${MemberName} was removed by a guest`);
    say(`message ${kept} and ${MemberName} stayed; the moderator and Nora saw nothing of the refused commands`);
  });

  await part('5. the people list shows who enters and leaves, with JavaScript and in the frame, without a reload', async () => {
    const watchers = [gus, nora];
    const loadsBefore = watchers.map((v) => [v.loads, v.frameLoads]);
    for (const watcher of watchers) assert.equal(await personOf(watcher, 'Tess').count(), 0);
    const tess = await enter(browser, port, 'Tess');
    say(`Tess's page reads: ${JSON.stringify(await tess.page.locator('section.gb-people li').allInnerTexts())}`);
    for (const watcher of watchers) {
      await arrives(personOf(watcher, 'Tess'), `Tess in ${watcher.name}'s people list`);
      say(`${watcher.name} (${watcher.js ? 'JavaScript' : 'frame'}) sees Tess enter: ` +
        JSON.stringify((await personOf(watcher, 'Tess').filter({ visible: true }).first().innerText()).trim()));
    }
    // Everyone else listens: each reads "here" on Tess's fresh page.
    for (const name of [ModeratorName, MemberName, 'Gus', 'Nora']) {
      const entry = (await personOf(tess, name).innerText()).trim();
      assert.match(entry, /\bhere\b/, `${name}, listening, on Tess's page: ${entry}`);
    }
    await navigate(tess, () => tess.page.click('button.gb-leave'));
    assert.equal(await tess.page.title(), 'Left', 'Tess did not leave: ' + await mainText(tess.page));
    for (const watcher of watchers) await goes(personOf(watcher, 'Tess'), `Tess in ${watcher.name}'s people list`);
    assert.deepEqual(watchers.map((v) => [v.loads, v.frameLoads]), loadsBefore,
      'a page or frame was loaded again for the people list');
    say('Tess left: gone from Gus\'s people list and Nora\'s frame without a reload');
  });

  await part('6. axe finds nothing on the member\'s page and on a page without JavaScript', async () => {
    await axeIn(zoe.page.mainFrame(), 'the member\'s conversation page');
    const olga = await enter(browser, port, 'Olga', { switchable: true });
    assert.ok(await olga.page.locator('iframe.gb-frame').isVisible(), 'Olga\'s page shows no frame');
    assert.ok(!await olga.page.locator('#gb-list').isVisible(), 'Olga\'s page shows the scripted list');
    await arrives(frameList(olga).locator('li.gb-row', { hasText: /Olga.*has entered the Forum/ }),
      'Olga\'s entry in her frame');
    await axeWithoutScripts(olga, 'the page without JavaScript');
  });
} finally {
  if (browser) await browser.close();
  if (server) {
    const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
    server.kill('SIGTERM');
    // A sanitizer report (a leak, say) ends the server with a failure status.
    const code = await exited;
    if (code !== 0) {
      console.error(`members test: the server ended with status ${code}`);
      process.exitCode = 1;
    }
  }
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(guard);
  say('parts:\n  ' + outcomes.join('\n  '));
}
