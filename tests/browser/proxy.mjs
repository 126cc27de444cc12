// A real deployment in miniature: Debian's nginx terminates TLS with a
// certificate made here and passes requests to the gabbleton binary named by
// GABBLETON_BINARY, which runs with the theme of contrib/themes/modern,
// PublicURL and TrustedProxy. Debian's Chromium visits through nginx.
// nginx runs as the current user from a temporary directory. The nginx site
// file is contrib/nginx/gabbleton.conf itself, with ports, addresses and
// certificate paths put in for the test.
//
// With GABBLETON_THEME_SHOTS set to a directory, the desktop and phone
// pictures of the themed forum page are saved there too.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startGabbleton } from './server.mjs';

const binary = process.env.GABBLETON_BINARY;
assert.ok(binary, 'GABBLETON_BINARY must name the server binary');
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const nginxBinary = process.env.NGINX || '/usr/sbin/nginx';

// The whole test is bounded, whatever hangs.
const guard = setTimeout(() => {
  console.error('proxy test: time limit reached');
  process.exit(1);
}, 150_000);

// The visitors' browser reaches nginx on one loopback address; nginx reaches
// gabbleton from another, so the two are told apart in the pages.
const publicHost = '127.0.0.2';
const proxySource = '127.0.0.3';

function freePort(host) {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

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

async function startServer(dir, port, tlsPort) {
  // The theme: its files by the names the server looks for (the links in
  // the theme folder resolved to their text).
  const theme = join(root, 'contrib/themes/modern');
  for (const name of readdirSync(theme)) {
    if (/\.htm$/i.test(name)) writeFileSync(join(dir, name), readFileSync(join(theme, name)));
  }
  return startGabbleton(binary, dir, port, {
    settings: 'PublicURL=https://' + publicHost + ':' + tlsPort + '/\r\n' +
      'TrustedProxy=' + proxySource + '\r\nCharset=utf-8\r\n',
  });
}

const base = () => `https://${publicHost}:${tlsPort}/`;

// Every page a visitor reaches comes through nginx over TLS.
function assertThroughProxy(page) {
  assert.ok(page.url().startsWith(base()), 'left the proxy: ' + page.url());
}

// From the proxy's front door to the Main Forum: name, gender, age, then the
// selection page's first Enter button.
async function enterMainForum(browser, name, gender, contextOptions = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  await page.goto(base());
  assertThroughProxy(page);
  await page.fill('input[name="UserName"]', name);
  await page.check(`input[name="Sex"][value="${gender}"]`);
  await page.fill('input[name="Age"]', '30');
  await Promise.all([page.waitForNavigation(), page.click('input[value="Choose a Forum"]')]);
  assertThroughProxy(page);
  assert.match(await page.content(), /Chess/);
  await Promise.all([page.waitForNavigation(), page.click('input[value="Enter This Forum"] >> nth=0')]);
  assertThroughProxy(page);
  assert.match(await page.content(), /has entered the Forum/);
  return { context, page };
}

async function press(page, label) {
  await Promise.all([page.waitForNavigation(), page.click(`input[value="${label}"]`)]);
  assertThroughProxy(page);
  return page.content();
}

const dir = mkdtempSync(join(tmpdir(), 'gabbleton-proxy-'));
const serverDir = join(dir, 'server');
const nginxDir = join(dir, 'nginx');
mkdirSync(serverDir);
mkdirSync(nginxDir);
const port = await freePort('127.0.0.1');
const tlsPort = await freePort(publicHost);
const plainPort = await freePort(publicHost);
const server = await startServer(serverDir, port, tlsPort);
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

  // Plain HTTP is sent on to TLS.
  const plain = await fetch(`http://${publicHost}:${plainPort}/Gabbleton/`, { redirect: 'manual' });
  assert.equal(plain.status, 301);

  const greeting = 'Grüße, Привет, 你好 👋';
  const zoe = await enterMainForum(browser, 'Zoë', 'F');
  await zoe.page.fill('input[name="Message"]', greeting);
  const zoeView = await press(zoe.page, 'Chat');
  assert.ok(zoeView.includes(greeting), 'Zoë does not see her own message');

  const bob = await enterMainForum(browser, 'Bob', 'M');
  const bobEntered = await bob.page.content();
  assert.ok(bobEntered.includes(greeting), 'Bob does not see Zoë\'s message');
  await bob.page.fill('input[name="Message"]', 'Hallo Zoë 😀');
  await press(bob.page, 'Chat');
  const zoeListens = await press(zoe.page, 'Listen');
  assert.ok(zoeListens.includes('Hallo Zoë 😀'), 'Zoë does not see Bob\'s message');

  // The participants table shows the address nginx saw, not nginx's own.
  assert.ok(zoeListens.includes('<i>Zoë [127.0.0.1]</i>'), zoeListens);
  assert.ok(zoeListens.includes('<i>Bob [127.0.0.1]</i>'), zoeListens);
  assert.ok(!zoeListens.includes(proxySource), 'the proxy\'s address is shown');

  // A phone: the page is laid out for the phone's width and its text is
  // readable without zooming.
  const phone = await enterMainForum(browser, 'Pia', 'F', {
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
  });
  const layout = await phone.page.evaluate(() => {
    const scale = window.visualViewport.scale;
    const cells = [...document.querySelectorAll('td')].filter((cell) => cell.innerText.trim() !== '');
    const sizes = [document.body, ...cells].map(
      (element) => parseFloat(getComputedStyle(element).fontSize) * scale);
    return {
      width: document.documentElement.clientWidth,
      scrollWidth: document.documentElement.scrollWidth,
      smallest: Math.min(...sizes),
      cells: cells.length,
    };
  });
  assert.equal(layout.width, 390, 'the page is not laid out for the phone');
  assert.ok(layout.scrollWidth <= 390, `the page is wider than the phone: ${layout.scrollWidth}`);
  assert.ok(layout.cells >= 3, 'no message cells measured');
  assert.ok(layout.smallest >= 14, `text of ${layout.smallest} px on the phone`);

  const shots = process.env.GABBLETON_THEME_SHOTS;
  if (shots) {
    const desktop = await enterMainForum(browser, 'Ada', 'F', { viewport: { width: 1280, height: 800 } });
    for (const [visitor, text] of [[desktop, 'Hello everyone, who is in?'],
      [phone, 'Hi Ada, writing from my phone'], [desktop, 'Welcome Pia! Zoë and Bob were here too.']]) {
      await visitor.page.fill('input[name="Message"]', text);
      await press(visitor.page, 'Chat');
    }
    await press(phone.page, 'Listen');
    await phone.page.screenshot({ path: join(shots, 'theme-phone.png') });
    await desktop.page.screenshot({ path: join(shots, 'theme-desktop.png') });
  }
  console.log('proxy test: two visitors chatted through nginx over TLS; the phone page reads well');
} finally {
  if (browser) await browser.close();
  if (proxy) {
    proxy.nginx.kill('SIGQUIT');
    await proxy.exited;
  }
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  server.kill('SIGTERM');
  // A sanitizer report (a leak, say) ends the server with a failure status.
  assert.equal(await exited, 0, 'the server ended with a failure status');
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(guard);
}
