// Rewrites 8-bit RGB PNG files as 8-bit RGBA (opaque), in place. rsvg-convert drops the alpha
// channel of pictures without transparency, and the page icons are to be RGBA whatever they show.
import fs from "node:fs";
import zlib from "node:zlib";

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

function chunks(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG file");
  const list = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    list.push({ type: png.toString("latin1", at + 4, at + 8), data: png.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return list;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0);
  return Buffer.concat([head, data, crc]);
}

function paeth(a, b, c) {
  const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

function toRGBA(png) {
  const list = chunks(png);
  const ihdr = list[0].data;
  const width = ihdr.readUInt32BE(0), height = ihdr.readUInt32BE(4);
  const depth = ihdr[8], colour = ihdr[9], interlace = ihdr[12];
  if (depth === 8 && colour === 6) return null;
  if (depth !== 8 || colour !== 2 || interlace !== 0) throw new Error("only 8-bit RGB without interlacing is handled");
  const raw = zlib.inflateSync(Buffer.concat(list.filter((c) => c.type === "IDAT").map((c) => c.data)));
  const stride = width * 3;
  const out = Buffer.alloc(height * (1 + width * 4));
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= 3 ? row[i - 3] : 0, b = previous[i], c = i >= 3 ? previous[i - 3] : 0;
      const add = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      if (add === undefined) throw new Error(`unknown filter ${filter}`);
      row[i] = (row[i] + add) & 255;
    }
    const base = y * (1 + width * 4);
    for (let x = 0; x < width; x++) {
      row.copy(out, base + 1 + x * 4, x * 3, x * 3 + 3);
      out[base + 1 + x * 4 + 3] = 255;
    }
    previous = row;
  }
  const header = Buffer.from(ihdr);
  header[9] = 6;
  return Buffer.concat([
    SIGNATURE,
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(out, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

for (const file of process.argv.slice(2)) {
  const rgba = toRGBA(fs.readFileSync(file));
  if (rgba) fs.writeFileSync(file, rgba);
}
