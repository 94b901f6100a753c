// Recorded server streams for the AIM sessions: what a server sends in a sign-on and in a busy
// session, as the chunks a client receives. Built with the fake servers' own encoders, not the
// client's. Used by the seeded fuzz run and by the benchmark.
import { flap, fragments, item, simpleFeedbag, snac, tlv, u16, u32, userInfo } from "../peers/oscar-server.js";

const ASCII = 'text/aolrtf; charset="us-ascii"';
const frame2 = (group, sub, body, { requestID = 0, flags = 0 } = {}) => flap(2, 0, snac(group, sub, requestID, body, flags));

// The client's request ids are counted from 1 in a fresh session: the login request is 2, and
// so on; a capture answers the ones that matter by those numbers.
// `bos` is the address the login reply sends the client on to.
export function oscarSignOn({ buddies = ["Bob", "Carol", "Dave"], parts = 2, bos = "127.0.0.1:5191" } = {}) {
  const items = simpleFeedbag("Buddies", buddies);
  const per = Math.ceil(items.length / parts);
  const feedbag = [];
  for (let p = 0; p < parts; p++) {
    const chunk = items.slice(p * per, (p + 1) * per);
    const last = p === parts - 1;
    feedbag.push(frame2(0x13, 0x06, Buffer.concat([Buffer.from([0]), u16(chunk.length), ...chunk.map(item), last ? u32(0) : Buffer.alloc(0)]), { flags: last ? 0 : 1 }));
  }
  const rates = Buffer.concat([u16(2), u16(1), Buffer.alloc(37), u16(2), Buffer.alloc(37), u16(1), u16(1), u32(0x10002), u16(2), u16(0)]);
  return [
    flap(1, 0, u32(1)),
    frame2(0x17, 0x07, Buffer.concat([u16(10), Buffer.from("1234567890")])),
    frame2(0x17, 0x03, Buffer.concat([tlv(0x01, "Alice"), tlv(0x05, bos), tlv(0x06, Buffer.alloc(32, 7))])),
    flap(1, 0, u32(1)),
    frame2(0x01, 0x03, Buffer.concat([1, 2, 3, 4, 9, 0x13].map(u16))),
    frame2(0x01, 0x07, rates),
    frame2(0x01, 0x0f, userInfo("Alice")),
    ...feedbag,
  ];
}

const presence = (name, away, idle) =>
  frame2(0x03, 0x0b, userInfo(name, [tlv(0x01, u16(away ? 0x30 : 0x10)), tlv(0x03, u32(1700000000)), ...(idle ? [tlv(0x04, u16(idle))] : []), tlv(0x1d, Buffer.concat([u16(1), Buffer.from([1, 16]), Buffer.alloc(16, name.length)]))], 50));
const departure = (name) => frame2(0x03, 0x0c, userInfo(name));
const im = (from, text, extra = []) =>
  frame2(0x04, 0x07, Buffer.concat([Buffer.alloc(8, 1), u16(1), userInfo(from, [tlv(0x01, u16(0x10))]), tlv(0x02, fragments(text)), ...extra]));

// What happens once online: presence coming and going, away messages, IMs of every kind, typing,
// an info reply, list pushes and results, warnings and rate notices.
export function oscarOnline(buddies = ["Bob", "Carol", "Dave"]) {
  const b = buddies;
  return [
    presence(b[0], false, 0),
    presence(b[1], true, 12),
    frame2(0x02, 0x06, Buffer.concat([userInfo(b[1], [tlv(0x01, u16(0x30))]), tlv(0x03, ASCII), tlv(0x04, "<b>lunch</b> &amp; more")])),
    im(b[0], "<HTML><BODY>hi <a href=\"http://x\">there</a></BODY></HTML>"),
    im(b[0], "é and 😀"),
    im(b[1], "stored", [tlv(0x16, u32(1700000000))]),
    im(b[1], "auto", [tlv(0x04)]),
    frame2(0x04, 0x14, Buffer.concat([Buffer.alloc(8), u16(1), Buffer.from([b[0].length]), Buffer.from(b[0]), u16(2)])),
    frame2(0x04, 0x0c, Buffer.alloc(0), { requestID: 40 }),
    frame2(0x04, 0x01, u16(4), { requestID: 41 }),
    frame2(0x13, 0x0e, Buffer.concat([u16(0), u16(0)])),
    frame2(0x13, 0x08, item({ name: "Zed", groupID: 1, itemID: 77, classID: 0 })),
    frame2(0x01, 0x10, u16(155)),
    frame2(0x01, 0x0a, u16(3)),
    frame2(0x01, 0x21, Buffer.concat([u16(1), Buffer.from([0x40, 16]), Buffer.alloc(16, 3)])),
    departure(b[2]),
    frame2(0x13, 0x0e, u16(0x0a)),
    flap(5, 0, Buffer.alloc(0)),
    flap(4, 0, tlv(0x09, u16(1))),
  ];
}

// A busy session for the benchmark: a sign-on with a large list, then rounds of what such a
// session brings: 50 buddies come online (a third of them away, whose away messages the server
// then sends as the session asks), 50 who came two rounds before leave, and 20 IMs arrive, each
// after its typing notice. Streams with different prefixes name different people (a sign-on
// that reads names it never saw).
export function busyStream({ buddies = 10000, rounds = 100, prefix = "buddy", bos } = {}) {
  const names = Array.from({ length: buddies }, (_, i) => `${prefix}${i}`);
  // Items of about 22 bytes and the group's order of 2 bytes per buddy: a 10,000-buddy list
  // needs several replies of at most 64 KiB.
  const signOn = oscarSignOn({ buddies: names, parts: 1 + Math.ceil((buddies * 24 + 2 * buddies) / 50000), bos });
  const online = [];
  let ims = 0;
  const nameAt = (r, i) => names[(((r * 50 + i) % names.length) + names.length) % names.length];
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < 50; i++) {
      const name = nameAt(r, i);
      online.push(presence(name, i % 3 === 0, i % 5));
      if (i % 3 === 0) online.push(awayReply(name, `<HTML><BODY>away ${r}: back at ${i} &amp; <b>soon</b></BODY></HTML>`));
      if (r >= 2) online.push(departure(nameAt(r - 2, i)));
    }
    for (let i = 0; i < 20; i++) {
      const from = names[(r + i) % names.length];
      online.push(typing(from, 2), im(from, `message ${r}/${i}: <b>hello</b> there, how are things going today?`));
      ims++;
    }
  }
  return { signOn, online, ims };
}

const awayReply = (name, html) =>
  frame2(0x02, 0x06, Buffer.concat([userInfo(name, [tlv(0x01, u16(0x30))]), tlv(0x03, ASCII), tlv(0x04, html)]));
const typing = (from, state) => frame2(0x04, 0x14, Buffer.concat([Buffer.alloc(8), u16(1), Buffer.from([from.length]), Buffer.from(from), u16(state)]));

const line = (text) => flap(2, 0, Buffer.concat([Buffer.from(text, "utf8"), Buffer.from([0])]));

export function tocStream() {
  return [
    flap(1, 0, u32(1)),
    line("SIGN_ON:TOC2.0"),
    line("NICK:Alice Smith"),
    line("CONFIG2:g:Buddies\nb:Bob\nb:Carol:Alias\ng:Work\nb:Dave\ndone:\n"),
    line("UPDATE_BUDDY2:Bob:T:10:1700000000:5: OU:0"),
    line("UPDATE_BUDDY2:Carol:T:0:1700000000:0: OC:0"),
    line("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:<HTML>a:b &amp; c</HTML>"),
    line("IM_IN2:Carol:T:F:brb"),
    line("CLIENT_EVENT2:Bob:2"),
    line("INSERTED2:g:New"),
    line("INSERTED2:b:alias:Eve:New"),
    line("DELETED2:b:Dave:Work"),
    line("EVILED:15:"),
    line("ERROR:901:Bob"),
    line("GOTO_URL:profile:info?cookie=1&from=alice&user=bob"),
    line("UPDATE_BUDDY2:Bob:F:0:0:0: O:0"),
    flap(4, 0, Buffer.alloc(0)),
  ];
}

// A busy TOC session for the benchmark: a sign-on with as large a list as one CONFIG2 line
// holds, then rounds as busyStream's: 50 buddies come online (a third away, some idle), 50 who
// came two rounds before leave, and 20 IMs arrive, each after its typing notice.
export function busyTocStream({ buddies = 4000, rounds = 100, prefix = "buddy" } = {}) {
  const names = Array.from({ length: buddies }, (_, i) => `${prefix}${i}`);
  const signOn = [
    flap(1, 0, u32(1)),
    line("SIGN_ON:TOC2.0"),
    line("NICK:Alice Smith"),
    line(`CONFIG2:g:Buddies\n${names.map((n) => `b:${n}\n`).join("")}done:\n`),
  ];
  const online = [];
  let ims = 0;
  const nameAt = (r, i) => names[(((r * 50 + i) % names.length) + names.length) % names.length];
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < 50; i++) {
      online.push(line(`UPDATE_BUDDY2:${nameAt(r, i)}:T:0:1700000000:${i % 5}: O${i % 3 === 0 ? "U" : " "}:0`));
      if (r >= 2) online.push(line(`UPDATE_BUDDY2:${nameAt(r - 2, i)}:F:0:0:0: O:0`));
    }
    for (let i = 0; i < 20; i++) {
      const from = names[(r + i) % names.length];
      online.push(line(`CLIENT_EVENT2:${from}:2`), line(`IM_IN_ENC2:${from}:F:F:T: O:F:L:en:<HTML>message ${r}/${i}: <b>hello</b> there, how are things going today?</HTML>`));
      ims++;
    }
  }
  return { signOn, online, ims };
}
