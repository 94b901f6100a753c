// Time per input byte of the OSCAR wire decoders at growing sizes: a flat column means the work
// grows in proportion to the input. Run: scripts/bench-oscar-wire
import {
  FlapDecoder,
  decodeText,
  flap,
  messageFragments,
  messageText,
  md5,
  plainFromHTML,
} from "/app/oscar";

function nsPerUnit(make, run, size) {
  const input = make(size);
  run(input); // warm up
  const rounds = 5;
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) run(input);
  return Number(process.hrtime.bigint() - start) / rounds / input.length;
}

// About n bytes of frames, each with `size` bytes of data (six of header).
function flapStream(n, size) {
  const frames = [];
  for (let total = 0; total < n; total += size + 6) frames.push(...flap(2, 0, new Uint8Array(size)));
  return Uint8Array.from(frames);
}

// Feeds a stream one byte at a time to a decoder that reuses its buffer, taking each frame out.
function feedReusing(stream) {
  const d = new FlapDecoder({ reuse: true });
  for (let i = 0; i < stream.length; i++) {
    d.append(stream.subarray(i, i + 1));
    while (d.nextAt() >= 0);
  }
}

const cases = {
  "FLAP stream, one byte per append": [
    (n) => flapStream(n, 100),
    (stream) => {
      const d = new FlapDecoder();
      for (let i = 0; i < stream.length; i++) {
        d.append(stream.subarray(i, i + 1));
        while (d.next());
      }
    },
  ],
  "FLAP: one large frame in 1-byte pieces": [
    (n) => flap(2, 0, new Uint8Array(Math.min(n, 65535))),
    (frame) => {
      const d = new FlapDecoder();
      for (let i = 0; i < frame.length; i++) d.append(frame.subarray(i, i + 1));
      d.next();
    },
  ],
  "FLAP stream, one byte per append, buffer reused": [(n) => flapStream(n, 100), feedReusing],
  "FLAP: large frames in 1-byte pieces, buffer reused": [(n) => flapStream(n, 40000), feedReusing],
  "plainFromHTML, links and entities": [
    (n) => '<a href="http://x.org/">x &amp; y</a><br>&#65;'.repeat(Math.ceil(n / 44)),
    (html) => plainFromHTML(html),
  ],
  'plainFromHTML, "<" with no ">"': [(n) => "<".repeat(n), (html) => plainFromHTML(html)],
  'plainFromHTML, "&" with no ";"': [(n) => "&".repeat(n), (html) => plainFromHTML(html)],
  "decodeText, Latin-1": [(n) => new Uint8Array(n).fill(0xe9), (b) => decodeText(b)],
  "messageText, UTF-16": [
    (n) => messageFragments("é".repeat(Math.min(n, 32765))),
    (b) => messageText(b),
  ],
  md5: [(n) => new Uint8Array(n), (b) => md5(b)],
};

const sizes = [4096, 16384, 65536, 262144];
console.log(["case", ...sizes.map((s) => `ns/unit @${s}`)].join("\t"));
for (const [name, [make, run]] of Object.entries(cases)) {
  console.log([name, ...sizes.map((s) => nsPerUnit(make, run, s).toFixed(1))].join("\t"));
}
