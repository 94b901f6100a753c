// The floor of this stack for the desktop benchmarks: a bare WebKitGTK window (bench/floor.cpp),
// started and given until it has drawn its first frame.
import { spawn } from 'node:child_process';

// Resolves with the running window once it has drawn; `stop()` ends it and waits for the end.
export async function startFloor(path) {
  const child = spawn(path, [], { stdio: ['ignore', 'ignore', 'pipe'] });
  const stop = async () => {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  };
  try {
    await new Promise((resolve, reject) => {
      let text = '';
      // Generous: a loaded machine takes long to start a web process.
      const timer = setTimeout(() => reject(new Error('the floor drew nothing within 120 s')), 120000);
      child.stderr.on('data', (chunk) => {
        text += chunk;
        if (text.includes('kindrell-bench: first-paint')) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.once('exit', () => {
        clearTimeout(timer);
        reject(new Error('the floor ended early'));
      });
    });
  } catch (error) {
    await stop();
    throw error;
  }
  return { pid: child.pid, stop };
}
