// The sign-on benchmark's server in a process of its own, which the benchmark's starts of the
// program never fork (see `afterFork` in buddylist-scenario.mjs for what a fork costs it).
// Prints one line of JSON (the port and what the list holds), and ends when its input closes.
import { ACCOUNT, benchServer } from './buddylist-scenario.mjs';

const bench = await benchServer(Number(process.env.BIG ?? 2000));
process.stdout.write(
  `${JSON.stringify({ ...ACCOUNT, url: bench.server.url, port: bench.server.port, rows: bench.rows, sections: bench.sections })}\n`,
);
process.stdin.resume();
process.stdin.on('end', async () => {
  await bench.server.close();
  process.exit(0);
});
