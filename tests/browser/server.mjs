// Starts the gabbleton binary headless in a directory of the test's own, with
// a settings file for the port; `settings` holds further [Gabbleton] lines.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

// A port below the kernel's ephemeral range (32768 and up). A port the kernel
// handed to a probe is free for a moment only: the browser's next outgoing
// connection may take it as its own local port and hold it.
export async function freePort(host = '127.0.0.1') {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 10_000 + Math.floor(Math.random() * 22_000);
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
