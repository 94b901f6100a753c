// A recorded busy OSCAR session (a 10,000-buddy list in several replies, presence storms, IMs)
// decoded through the session: input MB/s, µs per IM, and ns per byte as the stream grows (a
// flat column means the cost per byte does not grow with the stream's length).
// Run: scripts/bench-aim-session
import { Session } from "/app/oscar";
import { TOCSession } from "/app/toc";
import { busyStream } from "../tests/web/aim-captures.js";
import { flap } from "../tests/peers/oscar-server.js";

function concat(chunks) {
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// The machine may be shared: time is the process's CPU time, which other processes' load
// inflates far less than the clock's.
function clock() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
}

// Feeds the sign-on chunk by chunk (the session changes connection midway), then the rest in
// 16 KiB reads as the host delivers them. Returns the time of each: {signOnMs, onlineMs}.
function feed(signOn, online) {
  const s = new Session({ screenName: "alice", password: "pw" });
  s.now = () => 1.8e12;
  const start = clock();
  s.start();
  for (const c of signOn) s.received(c);
  if (s.phase !== "online") throw new Error("the capture did not sign on: " + s.phase);
  const signedOn = clock();
  for (let at = 0; at < online.length; at += 16384) s.received(online.subarray(at, at + 16384));
  return { signOnMs: signedOn - start, onlineMs: clock() - signedOn };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const runs = Number(process.env.RUNS ?? 7);
console.log("OSCAR session: sign-on with a 10,000-buddy list, then presence storms and IMs");
{
  const { signOn } = busyStream({ buddies: 10000, rounds: 0 });
  feed(signOn, new Uint8Array(0));
  const ms = median(Array.from({ length: runs }, () => feed(signOn, new Uint8Array(0)).signOnMs));
  const bytes = signOn.reduce((n, c) => n + c.length, 0);
  console.log(`sign-on: ${bytes} bytes in ${ms.toFixed(1)} ms (${(bytes / 1e6 / (ms / 1e3)).toFixed(1)} MB/s)`);
}
console.log("online stream after it:\nrounds\tbytes\tMB/s\tns/byte");
for (const rounds of [50, 200, 800]) {
  const { signOn, online } = busyStream({ buddies: 10000, rounds });
  const stream = concat(online);
  feed(signOn, stream); // warm up
  // Timed on its own: a difference of two medians would carry the noise of both.
  const ms = median(Array.from({ length: runs }, () => feed(signOn, stream).onlineMs));
  const bytes = stream.length;
  console.log(`${rounds}\t${bytes}\t${(bytes / 1e6 / (ms / 1e3)).toFixed(1)}\t${((ms * 1e6) / bytes).toFixed(2)}`);
}

// IMs alone: the time per incoming IM.
{
  const { signOn } = busyStream({ buddies: 100, rounds: 0 });
  const ims = busyStream({ buddies: 100, rounds: 400 }).online.filter((c) => c[7] === 0x04 && c[9] === 0x07);
  const stream = concat(ims);
  feed(signOn, stream);
  const ms = median(Array.from({ length: runs }, () => feed(signOn, stream).onlineMs));
  console.log(`IMs: ${ims.length} in ${ms.toFixed(1)} ms: ${((ms * 1000) / ims.length).toFixed(2)} µs per IM`);
}

// TOC: IM lines through the TOC session.
{
  const line = (t) => flap(2, 0, Buffer.concat([Buffer.from(t), Buffer.from([0])]));
  const signOn = [flap(1, 0, Buffer.from([0, 0, 0, 1])), line("CONFIG2:g:Buddies\nb:bob\ndone:\n")];
  const ims = Array.from({ length: 20000 }, (_, i) => line(`IM_IN_ENC2:bob${i % 50}:F:F:T: O:F:L:en:<HTML>message ${i}: <b>hello</b> there</HTML>`));
  const stream = concat(ims);
  const once = () => {
    const s = new TOCSession({ screenName: "alice", password: "pw" });
    const start = clock();
    s.start();
    s.connected();
    for (const c of signOn) s.received(c);
    for (let at = 0; at < stream.length; at += 16384) s.received(stream.subarray(at, at + 16384));
    return clock() - start;
  };
  once();
  const ms = median(Array.from({ length: runs }, once));
  console.log(`TOC IMs: ${(stream.length / 1e6 / (ms / 1e3)).toFixed(1)} MB/s, ${((ms * 1000) / ims.length).toFixed(2)} µs per IM`);
}
