// Starts the gabbleton binary headless in a directory of the test's own, with
// a settings file for the port; `settings` holds further [Gabbleton] lines.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { userInfo } from 'node:os';
import { join } from 'node:path';

// A port below the kernel's ephemeral range (32768 and up). A port the kernel
// handed to a probe is free for a moment only: the browser's next outgoing
// connection may take it as its own local port and hold it. Chromium refuses
// to visit 10080 (ERR_UNSAFE_PORT), the one such port in the range.
export async function freePort(host = '127.0.0.1') {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 10_000 + Math.floor(Math.random() * 22_000);
    if (port === 10080) continue;
    const free = await new Promise((resolve) => {
      const probe = createServer();
      probe.once('error', () => resolve(false));
      probe.listen(port, host, () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port on ' + host);
}

// Resolves to { server, port }. A port taken between the probe and the bind
// is given up for another.
export async function startGabbleton(binary, dir, { idleLimit = 120, settings = '' } = {}) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    writeFileSync(join(dir, 'Gabbleton.INI'),
      '[Gabbleton]\r\nLogSettings=2\r\nPortNumber=' + port + '\r\nMaxMessages=25\r\n' +
      'HTMLPath=\\\r\nLocalServerName=127.0.0.1\r\nShowHostName= 1\r\nIdleLimit=' + idleLimit + '\r\n' +
      'GMTAdjust=-0600\r\n' + settings + '[Forums]\r\nForum#001=Chess\r\n');
    try {
      return { server: await startOnce(binary, dir), port };
    } catch (error) {
      if (attempt >= 5 || !String(error.message).includes('address already in use')) throw error;
    }
  }
}

async function startOnce(binary, dir) {
  const server = spawn(binary, ['--headless'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start: ' + stderr)), 10_000);
    server.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (stderr.includes('serving on port')) {
        clearTimeout(timer);
        resolve();
      }
    });
    // 'close' comes once stderr has been read to its end.
    server.on('close', (code) => {
      clearTimeout(timer);
      reject(new Error('server exited with ' + code + ': ' + stderr));
    });
  });
  return server;
}

// Starts the binary again in `dir` on the settings file already there (the
// same port and settings), as an operator does after stopping it.
export function restartGabbleton(binary, dir) {
  return startOnce(binary, dir);
}

// Resolves once something accepts connections on host:port (at most 10 s).
export async function waitForPort(host, port, what) {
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

function substitute(text, from, to) {
  if (!text.includes(from)) throw new Error('contrib/nginx/gabbleton.conf no longer holds: ' + from);
  return text.split(from).join(to);
}

// Debian's nginx as the current user from `dir`, with the site file
// contrib/nginx/gabbleton.conf (ports, addresses and a certificate made here
// put in): TLS on publicHost:tlsPort, passing requests from proxySource to
// gabbleton on 127.0.0.1:upstreamPort. Resolves to { nginx, exited }.
export async function startNginx({ root, dir, publicHost, tlsPort, plainPort, upstreamPort, proxySource }) {
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-keyout', key, '-out', cert, '-subj', '/CN=' + publicHost,
    '-addext', 'subjectAltName=IP:' + publicHost], { stdio: 'ignore' });
  let site = readFileSync(join(root, 'contrib/nginx/gabbleton.conf'), 'utf8');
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
  const nginx = spawn(process.env.NGINX || '/usr/sbin/nginx',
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
