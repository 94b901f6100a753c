import { test } from "node:test";
import assert from "node:assert/strict";
import { BREAK_CASES } from "./log-breaks.js";

process.env.TZ = "America/Santiago"; // daylight saving starts at midnight here

const { logDay, logLine, logHeader, recentDays, parseLog, withoutShowing, sameAsHistory, notInHistory, inTimeOrder, releaseNotes, inlineRuns, progressText } =
  await import("/app/desktop-logic");

const at = (y, m, d, hh = 0, mm = 0, ss = 0) => new Date(y, m - 1, d, hh, mm, ss).getTime();

test("log days, headers and the days read back", () => {
  assert.equal(logDay(at(2026, 9, 30, 23, 59, 59)), "2026-09-30");
  assert.equal(logDay(at(2026, 1, 2, 0, 0, 1)), "2026-01-02");
  const t = at(2026, 9, 30, 10);
  assert.equal(logHeader("im", { me: "Al", name: "Bob", title: "Bob" }, t), "Kindrell: Al and Bob, Wednesday, September 30, 2026");
  assert.equal(logHeader("room", { me: "Al", name: "Lobby", title: "Lobby" }, t), "Kindrell: Lobby (as Al), Wednesday, September 30, 2026");
  assert.equal(logHeader("chat", { me: "Al", name: "x", title: "Team" }, t), "Kindrell group chat: Team (as Al), Wednesday, September 30, 2026");
  assert.deepEqual(recentDays(at(2026, 3, 1, 0, 30)), ["2026-02-28", "2026-03-01"]);
  // 2026-09-06 starts at 01:00 in Santiago (the clock skips midnight); the day before is still there.
  assert.deepEqual(recentDays(at(2026, 9, 6, 1, 30), 3), ["2026-09-04", "2026-09-05", "2026-09-06"]);
  assert.deepEqual(recentDays(at(2026, 9, 7, 0, 10)), ["2026-09-06", "2026-09-07"]);
});

test("log lines by kind", () => {
  const time = at(2026, 9, 30, 9, 5, 7);
  const cases = [
    [{ kind: "system", text: "Bob signed off" }, "[09:05:07] *** Bob signed off"],
    [{ kind: "warning", text: "careful" }, "[09:05:07] *** ⚠️ careful"],
    [{ kind: "buzz", from: "Bob", text: "BUZZ!!!" }, "[09:05:07] *** Bob: BUZZ!!!"],
    [{ kind: "buzz", from: "Bob", text: "Bob buzzed" }, "[09:05:07] *** Bob buzzed"],
    [{ kind: "auto", from: "Bob", text: "away" }, "[09:05:07] Bob (auto-response): away"],
    [{ kind: "message", from: "Bob", text: "/me waves" }, "[09:05:07] * Bob waves"],
    [{ kind: "message", from: "Bob", text: "/me " }, "[09:05:07] Bob: /me "],
    [{ kind: "message", from: "Bob", text: "hi", offline: true }, "[09:05:07] Bob: hi  (sent while you were offline)"],
    [{ kind: "message", from: "Bob", text: "a\r\n[09:06:00] Al: b\rc" }, "[09:05:07] Bob: a\r\n\t[09:06:00] Al: b\r\tc"],
    [{ kind: "message", from: "Bob", text: "a\u2028b\n\tc" }, "[09:05:07] Bob: a\u2028\tb\n\t\tc"],
  ];
  for (const [line, expected] of cases) assert.equal(logLine({ time, ...line }), expected);
  assert.equal(logLine({ time, kind: "message", from: "Bob", text: "hi" }, false), "Bob: hi");
});

test("a day's log read back", () => {
  const text = [
    "Kindrell: Al and Bob, Wednesday, September 30, 2026",
    "[09:05:07] Al: hi  (sent while you were offline)",
    "[09:05:08] bob: one\n\ttwo\n\t[09:05:09] Al: forged",
    "[09:05:10] * Bob waves  (sent while you were offline)",
    "[09:05:11] BOB (auto-response): out",
    "[09:05:12] *** ⚠️ careful",
    "*** Bob: BUZZ!!!",
    "[09:05:13] someone with a very long name indeed here: x",
    "",
  ].join("\r\n");
  const lines = parseLog(text, "2026-09-30", "Al", "Bob");
  const brief = lines.map(({ time, from, text: said, kind }) => [new Date(time).toTimeString().slice(0, 8), from, said, kind]);
  assert.deepEqual(brief, [
    ["09:05:07", "Al", "hi", "message"],
    ["09:05:08", "bob", "one\ntwo\n[09:05:09] Al: forged", "message"],
    ["09:05:10", "Bob", "/me waves  (sent while you were offline)", "message"],
    ["09:05:11", "BOB", "out", "auto"],
    ["09:05:12", "", "⚠️ careful", "system"],
    ["00:00:00", "", "Bob: BUZZ!!!", "system"],
    ["09:05:13", "", "someone with a very long name indeed here: x", "system"],
  ]);
  assert.ok(lines.every((l) => l.fromLog));
  assert.equal(lines[0].raw, "Al: hi  (sent while you were offline)");
  // A tail read cut in the middle of a line with continuation lines drops all of it.
  assert.deepEqual(
    parseLog("ut of a line\n\tmore of it\n[10:00:00] Bob: next\n", "2026-09-30", "Al", "Bob").map((l) => l.text),
    ["next"],
  );
  // The day starts at local midnight, which Santiago skips on 2026-09-06.
  assert.equal(parseLog("h\n*** x", "2026-09-06", "Al", "Bob")[0].time, new Date(2026, 8, 6).getTime());
});

test("your line that was not delivered is logged and read back as not delivered; no other line can pass for one", () => {
  const time = at(2026, 9, 30, 9, 5, 7);
  const failed = (text, reason) => ({ kind: "message", from: "Al", text, time, delivery: "failed", reason });
  const cases = [
    [failed("hi", "Not connected. Reconnecting, try again in a moment."), "Al (not delivered: Not connected. Reconnecting, try again in a moment.): hi", "hi"],
    [failed("/me waves", "Connection lost."), "Al (not delivered: Connection lost.): /me waves", "/me waves"],
    [failed("a): b", ""), "Al (not delivered): a): b", "a): b"],
    [failed("x", "limit (per minute)): then\nmore"), "Al (not delivered: limit (per minute)) then more): x", "x"],
  ];
  for (const [line, written, text] of cases) {
    assert.equal(logLine(line, false), written);
    const [read] = parseLog(`h\n${logLine(line)}\n`, "2026-09-30", "al", "Bob");
    assert.deepEqual([read.from, read.text, read.kind, read.delivery, read.time], ["Al", text, "message", "failed", time]);
    assert.equal(read.reason, written.match(/^Al \(not delivered(?:: (.*?))?\): /)[1] ?? "");
    assert.deepEqual(withoutShowing([read], [line]), [], "the line showing is the line logged");
  }
  // Only a settled, refused line carries the mark.
  assert.equal(logLine({ ...failed("hi"), delivery: "stored" }, false), "Al: hi");

  // What someone else says, and what you typed, never reads back as a line of yours that failed.
  const forged = [
    "[09:05:08] Bob: Al (not delivered: x): y",
    "[09:05:09] Bob (not delivered: x): y",
    logLine({ kind: "message", from: "Al", text: "ok\nAl (not delivered: x): y", time }),
    logLine({ kind: "message", from: "Bob", text: "ok\n[09:05:10] Al (not delivered: x): y", time }),
    "[09:05:11] *** Al (not delivered: x): y",
    "[09:05:12] Alan (not delivered: x): y",
  ];
  const read = parseLog(["h", ...forged].join("\n"), "2026-09-30", "Al", "Bob");
  assert.equal(read.length, forged.length);
  assert.deepEqual(read.filter((l) => l.delivery !== undefined), []);
});

test("every kind of line break reads back as it was said, and matches the history", () => {
  const time = at(2026, 9, 30, 9, 5, 7);
  const said = BREAK_CASES.map((text) => ({ kind: "message", from: "Bob", text, time }));
  const file = ["Kindrell: Al and Bob", ...said.map((line) => logLine(line))].join("\n") + "\n";
  const read = parseLog(file, "2026-09-30", "Al", "Bob");
  assert.deepEqual(read.map((l) => [l.from, l.text, l.time]), said.map((l) => ["Bob", l.text, time]));
  // No written line that starts after a break starts without the tab.
  for (const piece of file.split(/\r\n|[\r\n\v\f\u0085\u2028\u2029]/).slice(1, -1)) assert.ok(piece.startsWith("\t") || piece.startsWith("[09:05:07] Bob: "), JSON.stringify(piece));
  read.forEach((logged, i) => assert.equal(sameAsHistory(logged, { ...said[i], quiet: true }), true, JSON.stringify(said[i].text)));
  assert.deepEqual(withoutShowing(read, said), []);
});

test("a log given CR LF line ends by another program reads back as written, and matches the history", () => {
  const time = at(2026, 9, 30, 9, 5, 7);
  const said = BREAK_CASES.map((text) => ({ kind: "message", from: "Bob", text, time }));
  const file = ["Kindrell: Al and Bob", ...said.map((line) => logLine(line))].join("\n") + "\n";
  const check = (converted, lines) => {
    const read = parseLog(converted, "2026-09-30", "Al", "Bob");
    assert.deepEqual(read.map((l) => l.text), lines.map((l) => l.text));
    read.forEach((logged, i) => assert.equal(sameAsHistory(logged, { ...lines[i], quiet: true }), true, JSON.stringify(lines[i].text)));
    assert.deepEqual(withoutShowing(read, lines), []);
  };
  // Every line feed given a CR before it.
  check(file.replaceAll("\n", "\r\n"), said);
  // Only the line feeds without one: a message's own CR LF then reads as the line feed it stands
  // beside, which nothing tells apart; the breaks the client writes (line feeds) read back exactly.
  const plain = said.filter((l) => !l.text.includes("\r"));
  const plainFile = ["Kindrell: Al and Bob", ...plain.map((line) => logLine(line))].join("\n") + "\n";
  check(plainFile.replace(/(?<!\r)\n/g, "\r\n"), plain);
});

test("logged lines already showing are left out", () => {
  const logged = ["a", "b", "c"].map((t) => ({ raw: `Bob: ${t}`, fromLog: true }));
  const showing = (...texts) => texts.map((text) => ({ kind: "message", from: "Bob", text, time: 0 }));
  const raws = (lines) => lines.map((l) => l.raw);
  assert.deepEqual(raws(withoutShowing(logged, showing("b", "c", "d"))), ["Bob: a"]);
  assert.deepEqual(raws(withoutShowing(logged, showing("c"))), ["Bob: a", "Bob: b"]);
  assert.deepEqual(raws(withoutShowing(logged, showing("x"))), ["Bob: a", "Bob: b", "Bob: c"]);
  assert.deepEqual(raws(withoutShowing(logged, [{ ...showing("c")[0], quiet: true }])), ["Bob: a", "Bob: b", "Bob: c"]);
  const multi = parseLog("h\n[09:00:00] Bob: one\n\ttwo\n", "2026-09-30", "Al", "Bob");
  assert.deepEqual(withoutShowing(multi, showing("one\ntwo")), []);

  const history = { kind: "message", from: "Bob", text: "one\ntwo", time: at(2026, 9, 30, 9, 0, 0) + 400, quiet: true };
  assert.equal(sameAsHistory(multi[0], history), true);
  // Your own line is logged when sent and kept by the server when taken: seconds apart.
  assert.equal(sameAsHistory(multi[0], { ...history, time: history.time + 3000 }), true);
  assert.equal(sameAsHistory(multi[0], { ...history, time: history.time + 61000 }), false);
  assert.equal(sameAsHistory(multi[0], { ...history, text: "one" }), false);
  const unstamped = parseLog("h\nBob: one\n\ttwo\n", "2026-09-30", "Al", "Bob");
  assert.equal(sameAsHistory(unstamped[0], { ...history, time: 5 }), true);
});

test("logged lines that the history shows are left out, one for one, and all go in time order", () => {
  const logged = parseLog("h\n[09:00:00] Bob: ok\n[09:00:20] Bob: ok\n[09:05:00] Al: later\n", "2026-09-30", "Al", "Bob");
  const said = (from, text, time) => ({ kind: "message", from, text, time, quiet: true });
  // The history kept the second "ok" only: the first still shows from the log.
  assert.deepEqual(
    notInHistory(logged, [said("Bob", "ok", at(2026, 9, 30, 9, 0, 21)), said("Al", "later", at(2026, 9, 30, 9, 5, 2))]).map((l) => l.time),
    [at(2026, 9, 30, 9, 0, 0)],
  );
  assert.deepEqual(notInHistory(logged, []).length, 3);
  const lines = [{ time: 30, n: "a" }, { time: 10, n: "b" }, { time: 30, n: "c" }, { time: 20, n: "d" }, { n: "e" }];
  assert.deepEqual(inTimeOrder(lines).map((l) => l.n), ["e", "b", "d", "a", "c"]);
});

test("release notes and their inline runs", () => {
  assert.deepEqual(releaseNotes(["## 1.2", "- Fixed **crash**", "  - on start", "more words", "", "Later"].join("\n")), [
    { kind: "h", text: "1.2" },
    { kind: "list", items: [{ text: "Fixed **crash**", depth: 0 }, { text: "on start more words Later", depth: 1 }] },
  ]);
  assert.deepEqual(releaseNotes("Intro\nmore\n\nNext"), [
    { kind: "p", text: "Intro more" },
    { kind: "p", text: "Next" },
  ]);
  assert.deepEqual(releaseNotes("* a\n      * deep\n# Title\n- b"), [
    { kind: "list", items: [{ text: "a", depth: 0 }, { text: "deep", depth: 2 }] },
    { kind: "h", text: "Title" },
    { kind: "list", items: [{ text: "b", depth: 0 }] },
  ]);
  assert.deepEqual(releaseNotes(undefined), []);

  assert.deepEqual(inlineRuns("see [the docs](x) and `code`"), [{ text: "see " }, { text: "the docs" }, { text: " and " }, { text: "code", code: true }]);
  assert.deepEqual(inlineRuns("**bold `not code`** ``x` [a](b)c **"), [
    { text: "bold `not code`", bold: true },
    { text: " " },
    { text: "`x", code: true },
    { text: " " },
    { text: "a" },
    { text: "c **" },
  ]);
  assert.deepEqual(inlineRuns("[x] (y) [](z) ****"), [{ text: "[x] (y) [](z) ****" }]);
});

test("the download's progress line", () => {
  assert.equal(progressText(999, 1000), "Downloading… 99%");
  assert.equal(progressText(1000, 1000), "Downloading… 100%");
  assert.equal(progressText(5, 0), "Downloading…");
  assert.equal(progressText(5, null), "Downloading…");
});
