import { test } from "node:test";
import assert from "node:assert/strict";
import { chipList, kindrellAction, rankedPeople, toggled, typedInterest, MAXIMUM_INTERESTS } from "/app/newcomers-logic";
import { appSummary, tourSteps } from "/app/tour-steps";
import { webLinks } from "/app/format";
import { linkTarget } from "/app/desktop-system-logic";

test("picking interests: the most is ten, typed ones are cut and never doubled", () => {
  const ten = Array.from({ length: MAXIMUM_INTERESTS }, (_, i) => `i${i}`);
  assert.deepEqual(toggled(ten, "eleventh"), ten);
  assert.deepEqual(toggled(ten, "i3"), ten.filter((i) => i !== "i3"));
  assert.deepEqual(toggled(["a"], "b"), ["a", "b"]);
  const cases = [
    [["music"], "  Music ", null],
    [["music"], "   ", null],
    [ten, "new", null],
    [[], "x".repeat(40), "x".repeat(32)],
    [[], `${"x".repeat(31)}😀`, "x".repeat(31)],
    [["art"], " Jazz  ", "Jazz"],
  ];
  for (const [picked, typed, expected] of cases) assert.equal(typedInterest(picked, typed), expected, typed);
  assert.deepEqual(chipList(["Music", "Art"], ["Jazz", "Art", "music"]), ["Music", "Art", "Jazz", "music"]);
});

test("the people shown: shared picks rank first, never you or the operators, each member once, five at most", () => {
  const picked = ["Music", "Art", "Books"];
  const m = (name, number, interests) => ({ name, number, avatar: "🙂", interests });
  const lists = [
    [m("Zed", 1, ["music"]), m("ME", 2, ["Music"]), m("Kindrell", 3, ["Music"]), m("Ann", 4, ["Music", "Art", "Books"])],
    [m("Ann", 4, ["Music", "Art", "Books"]), m("Bea", 5, ["art"]), m("Cy", 6, ["Cooking"])],
    [m("Dee", 7, ["Books", "Art"]), m("Eve", 8, ["books"]), m("Fay", 9, ["Books"]), null, { name: 5 }],
  ];
  const ranked = rankedPeople(lists, picked, "me", (name) => name === "Kindrell");
  assert.deepEqual(
    ranked.map((p) => [p.member.name, p.shared]),
    [["Ann", ["Music", "Art", "Books"]], ["Dee", ["Books", "Art"]], ["Bea", ["art"]], ["Eve", ["books"]], ["Fay", ["Books"]]],
  );
});

test("kindrell:// links: what each one does, and what does nothing", () => {
  const cases = [
    ["kindrell://ROOM/The%20Lobby", { join: "The Lobby" }],
    ["kindrell://room/The Lobby", { join: "The Lobby" }],
    ["kindrell://room//Arcade", { join: "Arcade" }],
    ["kindrell://room/", null],
    ["kindrell://room", null],
    ["kindrell://room/%E0%A4%A", null],
    [`kindrell://room/${"x".repeat(10000)}`, null],
    [`kindrell://add/${"x".repeat(10000)}`, null],
    ["kindrell://find", { find: true }],
    ["kindrell://rules", { rules: true }],
    ["kindrell://add/Bob%20Smith", { add: "Bob Smith" }],
    ["kindrell://add/", null],
    ["kindrell://profile/Bob", null],
    ["kindrell://localhost/index.html", null],
    ["https://kindrell.chat/room/x", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
    [undefined, null],
  ];
  for (const [raw, expected] of cases) assert.deepEqual(kindrellAction(raw), expected, String(raw).slice(0, 40));
});

test("kindrell:// links are found in messages, and in the desktop app act inside it", () => {
  const found = webLinks("go to kindrell://room/The%20Lobby, or https://a.example.");
  assert.deepEqual(
    found.map((l) => [l.text, l.href]),
    [["kindrell://room/The%20Lobby", "kindrell://room/The%20Lobby"], ["https://a.example", "https://a.example/"]],
  );
  assert.deepEqual(webLinks("xkindrell://room/A kindrell://"), []);
  const page = "kindrell://localhost/index.html";
  assert.deepEqual(linkTarget("kindrell://room/A", page), { other: true, address: null, inside: "kindrell://room/A" });
  assert.deepEqual(linkTarget("/app/x", page), { other: false, address: null, inside: null });
  assert.deepEqual(linkTarget("https://a.example/", page), { other: true, address: "https://a.example/", inside: null });
});

test("tour steps: two of their own, then the first three paired apps", () => {
  const app = (name, extra = {}) => ({ id: name.toLowerCase(), name, url: "https://x.example/", ...extra });
  assert.equal(tourSteps([app("A"), app("B")]).length, 4);
  assert.equal(tourSteps([1, 2, 3, 4, 5].map((n) => app(`App${n}`))).length, 5);
  assert.deepEqual(tourSteps(undefined).map((s) => s.target), ["Chat Rooms", "Find People"]);
  const [, , chess, quiz, plain] = tourSteps([
    app("Chess", { label: "chess", games: [{ id: "c", name: "Chess" }] }),
    app("Quizzle", { label: "Trivia", blurb: "Trivia nights" }),
    app("Paint"),
  ]);
  // A blurb that ends its own sentence gets no second full stop.
  const [, , parlor] = tourSteps([app("Game Parlor", { blurb: "Chess and cards, already signed in as you." })]);
  assert.equal(parlor.text, "Chess and cards, already signed in as you.");
  assert.deepEqual(chess, { target: "chess", title: "Chess", text: "Chess. Challenge a buddy from their name, too." });
  assert.deepEqual(quiz, { target: "Trivia", title: "Trivia (Quizzle)", text: "Trivia nights." });
  assert.deepEqual(plain, { target: "Paint", title: "Paint", text: "Opens Paint, signed in as you." });

  const games = (...names) => ({ games: names.map((name) => ({ id: name, name })) });
  assert.equal(appSummary(games("A", "B", "C", "D")), "A, B, C, and more");
  assert.equal(appSummary(games("A", "B", "C")), "A, B, and C");
  assert.equal(appSummary(games("A", "B")), "A and B");
  assert.equal(appSummary(games()), "");
  assert.equal(appSummary({ blurb: "Words", ...games("A") }), "Words");
});
