// Installing the program into a per-user prefix and updating it end to end on loopback: a key
// pair and a signature made now with minisign, a self-signed certificate, a local HTTPS server
// serving latest.json and the new version, and the restart into the new program.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';

const build = resolve(dirname(process.env.KINDRELL_BIN ?? 'build/src/kindrell'), '..');
const run = (command, args, options = {}) => execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });

// The stand-in update host; answers its base address and a stop function.
async function startUpdateServer(folder, cert, key) {
  const server = spawn('python3', ['tests/peers/update-server.py', folder, cert, key], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await createInterface({ input: server.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]);
  return { base: `https://127.0.0.1:${line.trim()}`, stop: () => server.stdin.end() };
}

test('cmake --install puts the program, its launcher and its icons under the prefix', () => {
  const prefix = mkdtempSync(join(tmpdir(), 'kindrell-prefix-'));
  try {
    run('cmake', ['--install', build, '--prefix', prefix]);
    assert.equal(statSync(join(prefix, 'bin/kindrell')).mode & 0o777, 0o755);
    const entry = readFileSync(join(prefix, 'share/applications/org.larkmoor.Kindrell.desktop'), 'utf8');
    assert.match(entry, /^\[Desktop Entry\]$/m);
    assert.match(entry, new RegExp(`^Exec="${prefix}/bin/kindrell"$`, 'm'));
    assert.match(entry, /^Icon=org\.larkmoor\.Kindrell$/m);
    for (const size of [16, 24, 32, 48, 64, 128, 256]) {
      const png = readFileSync(join(prefix, `share/icons/hicolor/${size}x${size}/apps/org.larkmoor.Kindrell.png`));
      assert.equal(png.readUInt32BE(16), size, `${size} px wide`);
    }
    assert.ok(existsSync(join(prefix, 'share/icons/hicolor/scalable/apps/org.larkmoor.Kindrell.svg')));
  } finally {
    rmSync(prefix, { recursive: true, force: true });
  }
});

test('a per-user install downloads a signed update, replaces itself and restarts as the new program', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kindrell-update-'));
  const www = join(dir, 'www');
  mkdirSync(www);
  const prefix = join(dir, 'prefix');
  run('cmake', ['--install', build, '--prefix', prefix]);
  // The installed program, built so its updater trusts this test's server, key and certificate.
  const program = join(prefix, 'bin/kindrell');
  copyFileSync(join(build, 'tests/host/kindrell_update_test_app'), program);

  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(dir, 'srv.key'), '-out', join(dir, 'srv.crt'), '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1']);
  run('minisign', ['-G', '-W', '-p', join(dir, 'k.pub'), '-s', join(dir, 'k.key')]);
  const payload = join(www, 'kindrell-0.57.0');
  copyFileSync(join(build, 'tests/host/kindrell_update_payload'), payload);
  run('minisign', ['-S', '-W', '-s', join(dir, 'k.key'), '-m', payload, '-x', join(dir, 'sig'),
    '-t', `timestamp:${Math.floor(Date.now() / 1000)}\tfile:kindrell-0.57.0\tversion:0.57.0`]);

  const server = await startUpdateServer(www, join(dir, 'srv.crt'), join(dir, 'srv.key'));
  writeFileSync(join(www, 'latest.json'), JSON.stringify({
    version: '0.57.0',
    notes: '## 0.57.0\n- Faster',
    pub_date: '2026-11-01T12:00:00Z',
    platforms: { 'linux-x86_64': { url: `${server.base}/kindrell-0.57.0`, signature: readFileSync(join(dir, 'sig')).toString('base64') } },
  }));
  const marker = join(dir, 'marker');
  Object.assign(process.env, {
    KINDRELL_BIN: program,
    KINDRELL_TEST_UPDATE_ENDPOINT: `${server.base}/latest.json`,
    KINDRELL_TEST_UPDATE_KEY: readFileSync(join(dir, 'k.pub')).toString('base64'),
    KINDRELL_TEST_UPDATE_CA: join(dir, 'srv.crt'),
    KINDRELL_TEST_MARKER: marker,
  });
  const { startProgram, waitFor } = await import('./driver.js');
  const session = await startProgram();
  try {
    const checked = await session.executeAsync(async () => {
      const { native } = await import('/app/desktop');
      const info = await native.checkUpdate();
      const events = [];
      await native.listen('update-progress', (p) => events.push(p));
      await native.downloadUpdate();
      // The last event may still be on its way when the call answers.
      const end = Date.now() + 20000;
      const whole = () => events.length && events.at(-1).done === events.at(-1).total;
      while (!whole() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      return { info, last: events.at(-1), count: events.length };
    });
    assert.deepEqual(checked.value?.info, { version: '0.57.0', current: '0.56.0', notes: '## 0.57.0\n- Faster', installable: true }, JSON.stringify(checked));
    const size = statSync(payload).size;
    assert.deepEqual(checked.value.last, { done: size, total: size });
    assert.ok(checked.value.count <= 101);

    // The program restarts in the middle of this call: it is started a moment after it returns.
    await session.execute(() => {
      setTimeout(() => import('/app/desktop').then(({ native }) => native.installUpdate()), 200);
    });
    const said = await waitFor(() => existsSync(marker) && readFileSync(marker, 'utf8'), 'the new program', 20000);
    assert.match(said, /^new version$/m);
    assert.match(said, /^arg --automation$/m, 'restarted with the same arguments');
    assert.match(said, /^name owned$/m, 'the old copy gave up the single-instance name first');
    assert.deepEqual(readFileSync(program), readFileSync(payload));
    assert.equal(statSync(program).mode & 0o777, 0o755);
    assert.deepEqual(readdirSync(join(prefix, 'bin')), ['kindrell']);
    // The layout was saved before the restart.
    assert.ok(existsSync(join(process.env.XDG_CONFIG_HOME, 'org.larkmoor.Kindrell', 'buddy-list.json')));
  } finally {
    await session.end();
    server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
