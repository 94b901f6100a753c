// Paired apps and challenges, free of the page: which addresses may carry an app's ticket, the
// ticket link, the record texts and the notes a challenge's update leaves.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appTarget, headToHead, longRecord, shortRecord, ticketLink, ticketOrigin } from "/app/apps-logic";
import { countdownText, updateNote } from "/app/challenges-logic";

const app = { id: "games", name: "Games", url: "https://games.example/home?x=1" };

test("a ticket goes only to the paired app's own origin", () => {
  // [address given, the address opened, whether the ticket may go with it]
  const cases = [
    [undefined, "https://games.example/home?x=1", true],
    ["", "https://games.example/home?x=1", true],
    ["https://games.example/table/7", "https://games.example/table/7", true],
    ["HTTPS://GAMES.EXAMPLE:443/t", "https://games.example/t", true],
    ["https://games.example./t", "https://games.example./t", false],
    // ports and schemes
    ["https://games.example:8443/t", "https://games.example:8443/t", false],
    ["http://games.example/t", "http://games.example/t", false],
    ["wss://games.example/t", "wss://games.example/t", false],
    ["javascript:alert(1)", "javascript:alert(1)", false],
    ["data:text/html,hi", "data:text/html,hi", false],
    // user info, on the app's host and in front of another
    ["https://me:pw@games.example/t", "https://me:pw@games.example/t", false],
    ["https://games.example@evil.example/t", "https://games.example@evil.example/t", false],
    ["https://games.example%40evil.example/t", null, false],
    // look-alike hosts
    ["https://games.example.evil.example/t", "https://games.example.evil.example/t", false],
    ["https://evil.example/games.example", "https://evil.example/games.example", false],
    ["https://evilgames.example/t", "https://evilgames.example/t", false],
    ["https://xn--gmes-5qa.example/t", "https://xn--gmes-5qa.example/t", false],
    ["https://gämes.example/t", "https://xn--gmes-loa.example/t", false],
    ["https://games.example\\@evil.example/t", "https://games.example/@evil.example/t", true],
    // not an address of its own
    ["//games.example/t", "//games.example/t", false],
    ["/table/7", "/table/7", false],
  ];
  for (const [given, address, signed] of cases) {
    const target = appTarget(app, given);
    assert.equal(target.signed, signed, `${given}: signed`);
    if (address !== null) assert.equal(target.address, address, `${given}: address`);
  }
});

test("an app whose own page can't safely take a ticket never gets one", () => {
  const cases = [
    ["https://games.example/", "https://games.example"],
    ["http://127.0.0.1:9001/", "http://127.0.0.1:9001"],
    ["http://localhost:9001/", "http://localhost:9001"],
    ["http://[::1]:9001/", "http://[::1]:9001"],
    ["http://games.example/", null],
    ["http://127.0.0.1.evil.example/", null],
    ["https://me@games.example/", null],
    ["ftp://games.example/", null],
    ["not a url", null],
    [undefined, null],
  ];
  for (const [url, origin] of cases) {
    assert.equal(ticketOrigin({ url }), origin, String(url));
    assert.equal(appTarget({ url }, url).signed, origin !== null, String(url));
  }
  // A local app's ticket stays on its own port and host name.
  const local = { url: "http://127.0.0.1:9001/" };
  assert.equal(appTarget(local, "http://127.0.0.1:9001/table/1").signed, true);
  assert.equal(appTarget(local, "http://127.0.0.1:9002/table/1").signed, false);
  assert.equal(appTarget(local, "http://localhost:9001/table/1").signed, false);
});

test("the ticket replaces any fragment and is escaped", () => {
  assert.equal(ticketLink("https://games.example/t?a=1#old=frag", "abc-_9"), "https://games.example/t?a=1#ticket=abc-_9");
  assert.equal(ticketLink("https://games.example/t#", "x"), "https://games.example/t#ticket=x");
  assert.equal(ticketLink("https://games.example/t", "a b&c#d"), "https://games.example/t#ticket=a%20b%26c%23d");
});

test("record texts, each count singular only at exactly 1", () => {
  const record = { game: "chess", name: "Chess", wins: 5, draws: 2, losses: 1 };
  assert.equal(shortRecord(record), "5–2–1");
  assert.equal(longRecord(record, "Bob"), "Chess against Bob: 5 wins, 2 draws, 1 loss");
  assert.equal(longRecord({ name: "Pool", wins: 1, draws: 0, losses: 2 }, "Bob"), "Pool against Bob: 1 win, 0 draws, 2 losses");
  assert.equal(shortRecord({}), "0–0–0");

  const apps = [{ id: "games", name: "Games", url: "https://g", games: [{ id: "chess", name: "Chess", emoji: "♟️" }] }];
  const entry = { app: "games", games: [record, { game: "pool", name: "Pool", wins: 0, draws: 0, losses: 3 }] };
  assert.deepEqual(headToHead(entry, "Bob", apps), {
    text: "🏆 You vs Bob on Games: ♟️ 5–2–1 · Pool 0–0–3",
    title: "Chess against Bob: 5 wins, 2 draws, 1 loss\nPool against Bob: 0 wins, 0 draws, 3 losses",
  });
  assert.equal(headToHead({ app: "gone", games: [record] }, "Bob", apps).text, "🏆 You vs Bob on gone: Chess 5–2–1");
});

test("the countdown rounds to whole seconds, never below 0", () => {
  const now = 1_000_000;
  assert.equal(countdownText(now + 29_600, now), "30 seconds to answer");
  assert.equal(countdownText(now + 1_400, now), "1 second to answer");
  assert.equal(countdownText(now + 400, now), "Time's up");
  assert.equal(countdownText(now - 5_000, now), "Time's up");
  assert.equal(countdownText(undefined, now), "");
});

test("the note each update leaves, by who sent the challenge", () => {
  const sent = { with: "Bob", game: "rated Chess", sent: true };
  const got = { with: "Bob", game: "Chess", sent: false };
  const cases = [
    [sent, { state: "ready", url: "https://g/t/1", app: "games" }, "Your rated Chess table with Bob is ready."],
    [sent, { state: "ready" }, "The rated Chess challenge with Bob didn't work out: something went wrong."],
    [sent, { state: "declined" }, "Bob said no to rated Chess this time."],
    [got, { state: "declined" }, null],
    [got, { state: "expired" }, "The Chess challenge with Bob ran out of time."],
    [sent, { state: "cancelled" }, "You took back the rated Chess challenge."],
    [got, { state: "cancelled" }, "Bob took back the Chess challenge."],
    [got, { state: "tableFull", message: "the table is full" }, "The Chess challenge with Bob didn't work out: the table is full."],
    // A reason that ends its own sentence gets no second full stop.
    [got, { state: "tableFull", message: "The table is full." }, "The Chess challenge with Bob didn't work out: The table is full."],
  ];
  for (const [known, update, text] of cases) assert.equal(updateNote(known, update)?.text ?? null, text, update.state);
  assert.deepEqual(updateNote(sent, { state: "ready", url: "https://g/t/1", app: "games" }).action, {
    label: "Join rated Chess",
    url: "https://g/t/1",
    app: "games",
  });
});
