// Starts the gabbleton binary headless in a directory of the test's own, with
// a settings file for the port; `settings` holds further [Gabbleton] lines.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

export async function startGabbleton(binary, dir, port, { idleLimit = 120, settings = '' } = {}) {
  writeFileSync(join(dir, 'Gabbleton.INI'),
    '[Gabbleton]\r\nLogSettings=2\r\nPortNumber=' + port + '\r\nMaxMessages=25\r\n' +
    'HTMLPath=\\\r\nLocalServerName=127.0.0.1\r\nShowHostName= 1\r\nIdleLimit=' + idleLimit + '\r\n' +
    'GMTAdjust=-0600\r\n' + settings + '[Forums]\r\nForum#001=Chess\r\n');
  // The free port was found by a probe; a short-lived connection of some
  // other process may hold it for a moment before the server binds it.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(binary, dir);
    } catch (error) {
      if (attempt >= 5 || !String(error.message).includes('address already in use')) throw error;
      await new Promise((resolve) => setTimeout(resolve, 300));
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
    server.on('exit', (code) => reject(new Error('server exited with ' + code + ': ' + stderr)));
  });
  return server;
}
