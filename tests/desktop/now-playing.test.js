// Now playing in the real program, on the test's own session bus: fake players written for the
// test (one playing, one paused, one that never answers), then a real one, mpv with its MPRIS
// plugin playing a generated sound to no audio device.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';

const FAKE = new URL('./fakes/mpris-player.py', import.meta.url).pathname;
const started = [];
let program;

async function player(args) {
  const child = spawn('/usr/bin/python3', [FAKE, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  started.push(child);
  let out = '';
  child.stdout.on('data', (chunk) => {
    out += chunk;
  });
  await waitFor(() => out.includes('ready'), `player ${args[0]}`);
  // Plays, pauses or stops it, as a person does in the player.
  child.status = async (status) => {
    const before = out.split('changed').length;
    child.stdin.write(`status ${status}\n`);
    await waitFor(() => out.split('changed').length > before, `player ${args[0]} ${status}`);
  };
  return child;
}

before(async () => {
  program = await startProgram();
});
after(async () => {
  await program?.end();
  for (const child of started) child.kill();
});

const nowPlaying = () =>
  program.executeAsync(async () => {
    const { native } = await import('/app/desktop');
    return native.nowPlaying();
  });

test('nothing playing: both null', async () => {
  assert.deepEqual(await nowPlaying(), { value: { music: null, game: null } });
});

test('the playing player is named, past a paused one and one that never answers', async () => {
  await player(['aaa_stuck', '--hang']);
  await player(['bbb', '--status', 'Paused', '--title', 'Paused song']);
  await player(['ccc', '--title', '  Song  ', '--artist', 'Band', '--artist', 'Guest', '--identity', 'Test Player']);
  // The stuck player costs one call's time limit, then the rest is read. Each player has that
  // limit too, which a fake descheduled on a busy machine can miss: asked again until it answers.
  let last;
  await waitFor(async () => {
    last = await nowPlaying();
    return last.value?.music?.app === 'Test Player';
  }, 'the playing player', 30000).catch(() => {});
  assert.deepEqual(last, {
    value: { music: { title: 'Song', artist: 'Band, Guest', app: 'Test Player' }, game: null },
  });
});

test('of two players playing, the one in use is named: the last to change, or playerctld\'s choice', async () => {
  for (const child of started.splice(0)) child.kill();
  const titleNow = async () => (await nowPlaying()).value?.music?.title ?? null;
  const first = await player(['aaa', '--title', 'First']);
  const second = await player(['bbb', '--title', 'Second']);
  // Both play; the second came last, so it is the one in use, though listed after the first.
  await waitFor(async () => (await titleNow()) === 'Second', 'the player started last', 30000);
  await first.status('Paused');
  await first.status('Playing');
  await waitFor(async () => (await titleNow()) === 'First', 'the player played last', 30000);
  await second.status('Stopped');
  await second.status('Playing');
  await waitFor(async () => (await titleNow()) === 'Second', 'the player played last again', 30000);

  // Where playerctld runs, its choice holds: shifted to the first player, that one is named.
  const daemon = spawn('/usr/bin/playerctld', [], { stdio: 'ignore' });
  started.push(daemon);
  const gdbus = (...args) =>
    new Promise((resolve) =>
      execFile('gdbus', ['call', '--session', '-d', 'org.mpris.MediaPlayer2.playerctld', '-o', '/org/mpris/MediaPlayer2', ...args], (error, stdout) =>
        resolve(error ? '' : stdout),
      ),
    );
  const chosen = async () => (await gdbus('-m', 'org.freedesktop.DBus.Properties.Get', 'com.github.altdesktop.playerctld', 'PlayerNames')).match(/'org\.mpris\.MediaPlayer2\.(\w+)'/)?.[1];
  await waitFor(async () => ['aaa', 'bbb'].includes(await chosen()), 'playerctld to know the players', 30000);
  await waitFor(async () => {
    if ((await chosen()) === 'aaa') return true;
    await gdbus('-m', 'com.github.altdesktop.playerctld.Shift');
    return false;
  }, 'playerctld to choose the first player', 30000);
  await waitFor(async () => (await titleNow()) === 'First', "playerctld's choice", 30000);
  daemon.kill();
  for (const child of [first, second]) child.kill();
});

test('a real player: mpv with its MPRIS plugin', async () => {
  for (const child of started.splice(0)) child.kill();
  const sound = join(process.env.TMPDIR, 'tone.wav');
  await writeFile(sound, wav(60));
  const mpv = spawn(
    'mpv',
    ['--no-config', '--ao=null', '--vo=null', '--loop=inf', '--script=/usr/lib/mpv-mpris/mpris.so', '--title=Tone', sound],
    { stdio: 'ignore' },
  );
  started.push(mpv);
  const answer = await waitFor(async () => {
    const r = await nowPlaying();
    return r.value?.music ? r.value : null;
  }, 'mpv to be playing', 20000);
  assert.equal(answer.music.title, 'tone.wav');
  assert.equal(answer.music.app, 'mpv');
  mpv.kill();
  await once(mpv, 'exit');
});

// A WAV file of silence-free tone, `seconds` long, 8 kHz mono 8-bit.
function wav(seconds) {
  const rate = 8000;
  const samples = Buffer.alloc(rate * seconds);
  for (let i = 0; i < samples.length; i++) samples[i] = 128 + Math.round(40 * Math.sin((i * 2 * Math.PI * 440) / rate));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples.length, 40);
  return Buffer.concat([header, samples]);
}
