// Starts the test's own stand-ins for the desktop's tray watcher and notification server
// (fakes/desktop-services.py) on the private session bus, and talks to them.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('./fakes/desktop-services.py', import.meta.url));

export async function startDesktopServices({ watcher = true, notifications = true, caps } = {}) {
  const args = [SCRIPT];
  if (watcher) args.push('--watcher');
  if (notifications) args.push('--notifications');
  if (caps) args.push('--caps', caps.join(','));
  // Debian's interpreter: its python3-gi is the one installed.
  const child = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ready = await Promise.race([
    next(),
    new Promise((_, reject) => child.once('exit', () => reject(new Error('the desktop services ended')))),
  ]);
  if (!ready.ready) throw new Error('the desktop services did not start');
  let queue = Promise.resolve();
  const call = (cmd, fields = {}) => {
    const run = queue.then(async () => {
      const answer = next();
      child.stdin.write(JSON.stringify({ cmd, ...fields }) + '\n');
      const { ok, error } = await answer;
      if (error) throw new Error(`${cmd}: ${error}`);
      return ok;
    });
    queue = run.catch(() => {});
    return run;
  };
  return {
    call,
    close: () => {
      child.stdin.end();
      child.kill();
    },
  };
}
