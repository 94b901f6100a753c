// The local Kindrell server run by hand, as scripts/run runs it, in a process of its own.
import { after } from "node:test";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const SERVER = fileURLToPath(new URL("../peers/kindrell-server.js", import.meta.url));

// Every server started, so a failing test leaves none running.
const children = new Set();
after(() => {
  for (const child of children) child.kill("SIGKILL");
});

// Starts the server on a free port with this data folder; resolves once it listens. `asRun`: as
// scripts/run starts it, with no folder named (the folder is `data` as $XDG_DATA_HOME).
export function startServer(data, { asRun = false } = {}) {
  const args = asRun ? [SERVER, "--port", "0"] : [SERVER, "--port", "0", "--data", data];
  const env = asRun ? { ...process.env, XDG_DATA_HOME: data } : process.env;
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "pipe"], env });
  child.stderrText = "";
  child.stderr.on("data", (chunk) => (child.stderrText += chunk));
  children.add(child);
  child.exited = new Promise((resolve) => child.once("exit", (code, signal) => (children.delete(child), resolve({ code, signal }))));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const port = /Kindrell server on http:\/\/127\.0\.0\.1:(\d+)/.exec(out)?.[1];
      if (port && !child.port) {
        child.port = Number(port);
        resolve(child);
      }
    });
    child.exited.then(({ code }) => reject(new Error(`the server ended (${code}) before it listened: ${child.stderrText}`)));
  });
}

