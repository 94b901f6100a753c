import { test } from "node:test";
import assert from "node:assert/strict";
import { aimKey, latestEvery, notification, toastBody, toastConversation, trayStatus } from "/app/desktop-logic";

test("trayStatus: the status picture and the tooltip", () => {
  const me = (fields) => ({ name: "deskie", status: "online", awayMessage: null, ...fields });
  const cases = [
    [null, false, "offline", "Kindrell: signed off"],
    [me({}), false, "online", "Kindrell: deskie (Available)"],
    [me({}), true, "idle", "Kindrell: deskie (Idle)"],
    [me({ status: "away", awayMessage: "lunch" }), true, "away", "Kindrell: deskie (Away: lunch)"],
    [me({ status: "away" }), false, "away", "Kindrell: deskie (Away)"],
    [me({ custom: { emoji: "📞", text: "On the phone", busy: true } }), false, "busy", "Kindrell: deskie (📞 On the phone)"],
    [me({ custom: { text: "Reading", busy: true } }), true, "idle", "Kindrell: deskie (Reading)"],
    [me({ custom: { emoji: "📞", text: "x", busy: true }, status: "away" }), false, "away", "Kindrell: deskie (Away)"],
    [me({ invisible: true }), false, "online", "Kindrell: deskie (Invisible)"],
    [me({ invisible: true }), true, "idle", "Kindrell: deskie (Invisible · Idle)"],
    [me({ invisible: true, status: "away", awayMessage: "brb" }), false, "away", "Kindrell: deskie (Invisible · Away: brb)"],
  ];
  for (const [who, idle, status, tooltip] of cases) {
    assert.deepEqual(trayStatus(who, idle), { status, tooltip }, JSON.stringify(who));
  }
  // With the link down nothing says you are on, whatever your status; signed off stays so.
  const down = "Kindrell: deskie (Not connected · reconnecting…)";
  for (const who of [me({}), me({ status: "away", awayMessage: "brb" }), me({ custom: { text: "x", busy: true }, invisible: true })]) {
    assert.deepEqual(trayStatus(who, true, true), { status: "offline", tooltip: down }, JSON.stringify(who));
  }
  assert.deepEqual(trayStatus(null, false, true), { status: "offline", tooltip: "Kindrell: signed off" });
});

test("notification: which new lines raise a toast", () => {
  const im = { kind: "im", key: "im:bob", title: "Bob" };
  const aim = { kind: "aim", key: "aim:ab12:carol", title: "carol", me: "MyAimName", reply() {} };
  const line = (fields) => ({ kind: "message", from: "Bob", text: "hi", ...fields });
  const cases = [
    [im, line({}), false, true],
    [im, line({ kind: "buzz" }), false, true],
    [im, line({}), true, false], // looking at it
    [{ ...im, kind: "room" }, line({}), false, false],
    [{ ...im, kind: "chat" }, line({}), false, false],
    [im, line({ kind: "auto" }), false, false], // an away message sent back
    [im, line({ kind: "system" }), false, false],
    [im, line({ quiet: true }), false, false],
    [im, line({ offline: true }), false, false],
    [im, line({ mine: true }), false, false],
    [im, line({ from: "DESKIE" }), false, false], // yours, from another device
    [aim, line({ from: "carol" }), false, true],
    [aim, line({ from: "mYaImNaMe" }), false, false],
    // An AIM buddy who shares your Kindrell name is not you.
    [aim, line({ from: "deskie" }), false, true],
  ];
  for (const [convo, l, looking, raised] of cases) {
    assert.equal(notification(convo, l, { me: "Deskie", looking }), raised, `${convo.kind} ${JSON.stringify(l)}`);
  }
});

test("toast bodies and the conversation they route to", () => {
  assert.equal(toastBody({ kind: "buzz", from: "Bob", text: "Bob buzzed you!" }), "BUZZ!!!");
  assert.equal(toastBody({ kind: "message", from: "Bob", text: "/me waves" }), "* Bob waves");
  assert.equal(toastBody({ kind: "message", from: "Bob", text: "/me " }), "/me ");
  assert.equal(toastBody({ kind: "message", from: "Bob", text: "so *very* _nice_" }), "so very nice");
  assert.equal(toastBody({ kind: "message", from: "Bob", text: "<b>&</b>" }), "<b>&</b>");
  assert.equal(toastConversation({ key: "im:bob", title: "Bob" }), "Bob");
  assert.equal(toastConversation({ key: "aim:ab12:carol", title: "Carol", reply() {} }), "aim:ab12:carol");
  assert.deepEqual(aimKey("aim:ab12:carol smith"), { account: "ab12", buddy: "carol smith" });
  for (const key of ["im:bob", "aim::carol", "aim:AB:carol", "aim:ab12:", "Bob"]) assert.equal(aimKey(key), null, key);
});

test("latestEvery: the first at once, then only the latest of each interval, then idle", () => {
  const timers = [];
  const later = (fn, ms) => timers.push({ fn, ms });
  const fire = () => timers.shift().fn();
  const sent = [];
  let idled = 0;
  const send = latestEvery(250, (v) => sent.push(v), { later, idle: () => idled++ });
  send("a");
  assert.deepEqual(sent, ["a"]);
  for (const v of ["b", "c", "d"]) send(v);
  assert.deepEqual(sent, ["a"], "a burst waits for the interval");
  fire();
  assert.deepEqual(sent, ["a", "d"], "only the latest of the burst");
  assert.equal(timers.length, 1);
  fire();
  assert.equal(idled, 1, "a quiet interval ends it");
  assert.equal(timers.length, 0);
  send("e");
  assert.deepEqual(sent, ["a", "d", "e"], "after a quiet interval the next goes at once");
  assert.equal(timers[0].ms, 250);
});
