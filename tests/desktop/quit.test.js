// Quitting never waits on the network: a polite stop while an update check hangs on a server that
// trickles its answer ends the program at once.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';

const build = resolve(dirname(process.env.KINDRELL_BIN ?? 'build/src/kindrell'), '..');

const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

test('SIGTERM during an update check against a host sending 2 bytes a second ends the program within seconds', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kindrell-quit-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(dir, 'srv.key'), '-out', join(dir, 'srv.crt'), '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
  const server = spawn('python3', ['tests/peers/update-server.py', dir, join(dir, 'srv.crt'), join(dir, 'srv.key')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
  const port = (await lines.next()).value.trim();
  const program = join(build, 'tests/host/kindrell_update_test_app');
  Object.assign(process.env, {
    KINDRELL_BIN: program,
    KINDRELL_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/trickle/1000000`,
    KINDRELL_TEST_UPDATE_KEY: 'only checked once a download is there',
    KINDRELL_TEST_UPDATE_CA: join(dir, 'srv.crt'),
  });
  const { descendants, startProgram } = await import('./driver.js');
  const session = await startProgram();
  try {
    await session.execute(() => {
      import('/app/desktop').then(({ native }) => native.checkUpdate().catch(() => {}));
    });
    assert.equal((await lines.next()).value, 'trickling');
    const pid = descendants(session.driver.pid).find((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`) === program;
      } catch {
        return false;
      }
    });
    assert.ok(pid, 'the program runs');
    const sent = Date.now();
    process.kill(pid, 'SIGTERM');
    while (alive(pid) && Date.now() - sent < 10000) await new Promise((r) => setTimeout(r, 20));
    const took = Date.now() - sent;
    // The program leaves within about a second (running tasks get one); the limit leaves room for a
    // loaded machine, where a hang lasts a minute or more.
    assert.ok(took < 5000, `the program took ${took} ms to end`);
  } finally {
    await session.end();
    server.stdin.end();
    rmSync(dir, { recursive: true, force: true });
  }
});
