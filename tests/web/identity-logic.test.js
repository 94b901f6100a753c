import { test } from "node:test";
import assert from "node:assert/strict";
import * as logic from "/app/identity-logic";
import {
  idleShort,
  customShown,
  presetStatus,
  QUICK_STATUSES,
  awayToSend,
  firstCodePoint,
  identityWarning,
  idleStep,
  myStatusLine,
  retrySeconds,
  statsLine,
  statsTooltip,
  myRenameNotice,
} from "/app/identity-logic";

const MIN = 60000;

test("idleShort counts whole minutes, then hours and minutes", () => {
  const now = 10_000_000_000;
  const cases = [
    [undefined, ""],
    [null, ""],
    [now - 59_000, ""],
    [now + 5 * MIN, ""], // a time in the future
    [now - 61_000, "1m"],
    [now - 59 * MIN, "59m"],
    [now - 60 * MIN, "1h 0m"],
    [now - 65 * MIN, "1h 5m"],
    [now - (26 * 60 + 3) * MIN - 59_000, "26h 3m"],
  ];
  for (const [since, want] of cases) assert.equal(idleShort(since, now), want, String(since && now - since));
});

test("custom status text and the quick presets", () => {
  assert.equal(customShown({ emoji: "📞", text: "On the phone" }), "📞 On the phone");
  assert.equal(customShown({ text: "Thinking" }), "Thinking");
  assert.equal(customShown({ emoji: "🍔", text: "" }), "🍔");
  assert.equal(customShown(null), "");
  assert.deepEqual(
    QUICK_STATUSES.map(presetStatus),
    [
      { text: "Be right back", emoji: "⏳" },
      { text: "Busy", emoji: "⛔️", busy: true },
      { text: "On the phone", emoji: "📞", busy: true },
      { text: "Out to lunch", emoji: "🍔" },
    ],
  );
  // No null or false fields go out on the wire.
  assert.equal(JSON.stringify(presetStatus(QUICK_STATUSES[0])), '{"text":"Be right back","emoji":"⏳"}');
});

test("away messages: empty sends Away, long ones are cut without splitting a character", () => {
  assert.equal(awayToSend(""), "Away");
  assert.equal(awayToSend(null), "Away");
  assert.equal(awayToSend("  "), "  "); // sent as typed
  assert.equal(awayToSend("x".repeat(1500)), "x".repeat(1000));
  assert.equal(awayToSend("x".repeat(1000)).length, 1000);
  // An emoji straddling unit 1000 is left out whole rather than cut in half.
  const straddle = "x".repeat(999) + "😀" + "tail";
  assert.equal(awayToSend(straddle), "x".repeat(999));
  const fits = "x".repeat(998) + "😀" + "tail";
  assert.equal(awayToSend(fits), fits.slice(0, 1000));
});

test("the emoji field keeps the first code point only", () => {
  assert.equal(firstCodePoint("👍🏽"), "👍");
  assert.equal(firstCodePoint("🇫🇷"), "🇫");
  assert.equal(firstCodePoint("a😀"), "a");
  assert.equal(firstCodePoint(""), "");
});

test("identity warnings", () => {
  assert.equal(
    identityWarning("sam", 7, null, 3),
    "This sam (#7) is a different account from the sam you've talked to before (#3).",
  );
  assert.equal(identityWarning("sam", 3, null, 3), null);
  assert.equal(identityWarning("sam", 7, null, undefined), null);
  assert.equal(identityWarning("sam", undefined, null, 3), null);
  assert.equal(
    identityWarning("sam", 9, { name: "samuel", number: 3 }, 3),
    "This isn't the sam you know. Your buddy sam changed their name to samuel (#3). This message is from a different account, #9.",
  );
  assert.equal(
    identityWarning("sam", undefined, { name: "samuel", number: 3 }),
    "This isn't the sam you know. Your buddy sam changed their name to samuel (#3). This message is from a different account.",
  );
});

test("idle steps", () => {
  const cases = [
    // going idle takes the full idle time without input
    [{ idle: false, status: "online", minutes: 10, quiet: 599_000 }, null],
    [{ idle: false, status: "online", minutes: 10, quiet: 600_000 }, "idle"],
    [{ idle: false, status: "online", minutes: 0, quiet: 1e9 }, null], // never
    [{ idle: false, status: "away", minutes: 10, quiet: 1e9 }, null], // away is never idle
    // coming back takes input within the last 30 s, or idle turned off, or going away
    [{ idle: true, status: "online", minutes: 10, quiet: 29_999 }, "back"],
    [{ idle: true, status: "online", minutes: 10, quiet: 30_000 }, null],
    [{ idle: true, status: "online", minutes: 0, quiet: 1e9 }, "back"],
    [{ idle: true, status: "away", minutes: 10, quiet: 1e9 }, "back"],
  ];
  for (const [input, want] of cases) assert.equal(idleStep(input), want, JSON.stringify(input));
});

test("your status line", () => {
  const text = (activity) => (activity?.title ? `🎵 ${activity.title}` : "");
  const me = (extra) => ({ name: "me", number: 1, status: "online", awayMessage: null, ...extra });
  const cases = [
    [me(), "Available"],
    [me({ status: "away", awayMessage: "lunch" }), "Away: lunch"],
    [me({ custom: { emoji: "📞", text: "On the phone" } }), "📞 On the phone"],
    [me({ activity: { title: "Song" } }), "🎵 Song"],
    [me({ activity: { title: "Song" }, appActivity: { title: "Chess", source: "Board" } }), "🎵 Chess on Board"],
    [me({ appActivity: { title: "Chess" } }), "🎵 Chess"],
    [me({ status: "away", awayMessage: "x", custom: { text: "c" } }), "Away: x"],
    [me({ invisible: true, status: "away", awayMessage: "m" }), "👻 Invisible · Away: m"],
    [me({ invisible: true, activity: { title: "Song" } }), "👻 Invisible"],
    [me({ invisible: true, custom: { text: "Busy" } }), "👻 Invisible · Busy"],
    [me({ warning: 20 }), "Available · Warning: 20%"],
  ];
  for (const [input, want] of cases) assert.equal(myStatusLine(input, text), want);
});

test("reconnect countdown, stats line and rename notices", () => {
  assert.equal(retrySeconds(10_001, 9_000), 2);
  assert.equal(retrySeconds(10_000, 9_000), 1);
  assert.equal(retrySeconds(5_000, 9_000), 0);
  assert.equal(statsLine(null), "");
  assert.equal(statsLine({ online: 12, chatting: 3 }), "12 online · 3 chatting");
  assert.equal(statsTooltip({ peakOnline: 40 }), "Most ever online at once: 40");
  const at = Date.UTC(2024, 0, 2, 3, 4) / 1000;
  const when = new Date(at * 1000).toLocaleString("en-GB", { dateStyle: "medium", timeStyle: "short" });
  assert.equal(statsTooltip({ peakOnline: 40, peakAt: at }, "en-GB"), `Most ever online at once: 40, on ${when}`);
  assert.equal(myRenameNotice("sam", "Sam"), "Your screen name is now styled Sam.");
  assert.equal(myRenameNotice("sam", "samuel"), "You're now known as samuel.");
});

test("firstGrapheme keeps one emoji, whole, however long the text", () => {
  const cases = [
    ["😎", "😎"],
    ["👍🏽 and more", "👍🏽"],
    ["🇸🇪🇳🇴", "🇸🇪"],
    ["👩‍💻👩‍💻", "👩‍💻"],
    ["x".repeat(20000), "x"],
    ["", ""],
    [null, ""],
    [42, ""],
  ];
  for (const [text, want] of cases) assert.equal(logic.firstGrapheme(text), want, String(text).slice(0, 10));
});

test("cleanPresence drops fields of the wrong type and keeps the rest", () => {
  assert.equal(logic.cleanPresence(null), null);
  assert.equal(logic.cleanPresence({ status: "online" }), null);
  assert.equal(logic.cleanPresence(["Bob"]), null);
  const hostile = { toString: 1, valueOf: 1 };
  const clean = logic.cleanPresence({
    name: "Bob",
    number: "7",
    status: 3,
    awayMessage: hostile,
    idleSince: "soon",
    avatar: "🐸".repeat(10000),
    icon: {},
    custom: { text: hostile, emoji: "⏳⏳", busy: "yes", until: 5 },
    activity: { kind: "game", title: ["x"], url: "https://a.test/" },
    warning: Infinity,
    newMember: 1,
    classic: false,
    pending: true,
    extra: "kept",
  });
  assert.deepEqual(clean, {
    name: "Bob",
    avatar: "🐸",
    custom: { emoji: "⏳", until: 5 },
    activity: { kind: "game", url: "https://a.test/" },
    pending: true,
    extra: "kept",
  });
  assert.deepEqual(logic.cleanPresence({ name: "Ann", status: "away", awayMessage: "out", custom: "busy" }), {
    name: "Ann",
    status: "away",
    awayMessage: "out",
  });
});
