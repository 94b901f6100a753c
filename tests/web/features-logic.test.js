// The features module's page-free rules and the countries list.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  STATUS_PRESETS,
  untilFor,
  statusRecord,
  shownChoice,
  addLinkValue,
  withoutAddParam,
  addLinkWanted,
  swappedGroups,
  groupOf,
  parseInterests,
  badgeChoosable,
  randomChatLine,
  resultDetail,
  profileStatus,
  profilePage,
} from "../../web/app/features-logic.js";
import { COUNTRY_CODES, countryCode, countryName, flag, suggestedCountry, countryOptions } from "../../web/app/countries.js";

test("clear-after times: durations from now, Today at the next local midnight even across a clock change", () => {
  const now = Date.UTC(2026, 4, 1, 12, 0, 0);
  assert.equal(untilFor(1800000, now), now + 1800000);
  assert.equal(untilFor(null, now), undefined);
  const late = new Date(2026, 0, 5, 23, 59).getTime();
  assert.equal(untilFor("today", late), late + 60000);
  // The day the clocks change is 23 or 25 hours long where there is summer time; midnight is
  // taken from the calendar, never by adding 24 hours.
  const march = new Date(2026, 2, 29, 0, 30).getTime();
  assert.equal(untilFor("today", march), new Date(2026, 2, 30).getTime());
});

test("the status record: trimmed words, the emoji's first code point, busy and until only when set", () => {
  const now = 1000;
  const cases = [
    [{ text: "   ", emoji: "🙂" }, null],
    [{ text: " lunch ", emoji: "" }, { text: "lunch" }],
    [{ text: "x", emoji: "🇬🇧" }, { text: "x", emoji: "🇬" }],
    [{ text: "x", emoji: "👍🏽", busy: true }, { text: "x", emoji: "👍", busy: true }],
    [{ text: "x", after: 3600000 }, { text: "x", until: now + 3600000 }],
    [{ text: "x", busy: false, after: null }, { text: "x" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(statusRecord(input, now), want, JSON.stringify(input));
  assert.equal(STATUS_PRESETS.length, 10);
  assert.deepEqual(STATUS_PRESETS[1], ["⛔️", "Busy", true]);
});

test("choices show the stored value only when it is listed", () => {
  assert.equal(shownChoice([5, 10, 15, 30, 0], 7), 5);
  assert.equal(shownChoice([5, 10, 15, 30, 0], 0), 0);
});

test("the add link: cut to 32 units, removed from the address alone", () => {
  assert.equal(addLinkValue("?add=" + "a".repeat(40)), "a".repeat(32));
  assert.equal(addLinkValue("?add=%20%20Bob%20"), "Bob");
  assert.equal(addLinkValue("?im=bob"), null);
  assert.equal(withoutAddParam("https://k.example/app/?add=Bob&im=carol#x"), "/app/?im=carol#x");
  assert.equal(withoutAddParam("https://k.example/?add=Bob"), "/");
  const buddies = new Map([["bob", {}]]);
  assert.equal(addLinkWanted("BOB", buddies, "Alice"), false);
  assert.equal(addLinkWanted("alice", buddies, "Alice"), false);
  assert.equal(addLinkWanted("", buddies, "Alice"), false);
  assert.equal(addLinkWanted("Carol", buddies, "Alice"), true);
});

test("groups: neighbours swap, ends have none; a buddy's group ignores case", () => {
  const groups = [{ name: "A", members: ["Bob"] }, { name: "B", members: [] }, { name: "C", members: ["bob"] }];
  assert.deepEqual(swappedGroups(groups, 0, 1), ["B", "A", "C"]);
  assert.deepEqual(swappedGroups(groups, 2, -1), ["A", "C", "B"]);
  assert.equal(swappedGroups(groups, 0, -1), null);
  assert.equal(swappedGroups(groups, 2, 1), null);
  assert.equal(groupOf(groups, "BOB"), groups[0]);
  assert.equal(groupOf(groups, "nobody"), null);
});

test("profile fields: interests, the badge window, the status line and the page", () => {
  assert.deepEqual(parseInterests(" a,,b , "), ["a", "b"]);
  assert.deepEqual(parseInterests(""), []);
  const day = 86400000;
  const now = 100 * day;
  assert.equal(badgeChoosable({ newBadgeDays: 7, memberSince: now - 20 * day }, now), true);
  assert.equal(badgeChoosable({ newBadgeDays: 7, memberSince: now - 21 * day }, now), false);
  assert.equal(badgeChoosable({ memberSince: now }, now), false);
  const words = () => "2 days ago";
  assert.equal(profileStatus({ status: "idle" }, words), "● Online now");
  assert.equal(profileStatus({ status: "away", awayMessage: "out" }, words), "🌙 Away: out");
  assert.equal(profileStatus({ status: "away" }, words), "🌙 Away");
  assert.equal(profileStatus({ status: "offline", lastSeen: 5 }, words), "🕘 Last seen 2 days ago");
  assert.equal(profileStatus({ status: "offline" }, words), "○ Offline");
  assert.equal(profilePage("https://k.example/bob"), "https://k.example/bob");
  assert.equal(profilePage("http://k.example/bob"), null);
  assert.equal(profilePage("https://"), null);
});

test("Random Chat's line and a search row's detail", () => {
  assert.equal(randomChatLine({ name: "Bob", interests: [] }), "Random Chat matched you with Bob. Say hi!");
  assert.equal(
    randomChatLine({ name: "Bob", interests: ["chess", "tea"] }),
    "Random Chat matched you with Bob. Their interests: chess, tea. Say hi!",
  );
  assert.equal(resultDetail({ location: "Leeds", interests: ["a", "b", "c", "d", "e"] }), "Leeds · a, b, c, d");
  assert.equal(resultDetail({ interests: [] }), "");
  assert.equal(resultDetail({}), "");
});

test("countries: the official codes, names, flags and the choice", () => {
  assert.equal(COUNTRY_CODES.length, 249);
  assert.equal(new Set(COUNTRY_CODES).size, 249);
  assert.equal(countryCode(" gb "), "GB");
  assert.equal(countryCode("XK"), null);
  assert.equal(countryCode("<b>"), null);
  assert.equal(flag("gb"), "🇬🇧");
  assert.equal(flag("ZZ"), "");
  assert.equal(countryName("DE", "en"), "Germany");
  assert.equal(countryName("QQ", "en"), "");
  assert.equal(suggestedCountry("en-GB"), "GB");
  assert.equal(suggestedCountry("en"), null);
  assert.equal(suggestedCountry("zh-Hant-TW"), "TW");
  const make = (value, label, selected, disabled) => ({ value, label, selected, disabled });
  const options = countryOptions(make, "Anywhere", "de", "en", null);
  assert.equal(options.length, 250);
  assert.deepEqual(options[0], { value: "", label: "Anywhere", selected: false, disabled: false });
  assert.deepEqual(options.find((o) => o.selected), { value: "DE", label: "🇩🇪 Germany", selected: true, disabled: false });
  // A suggestion comes first with a separator after it, and is not listed twice.
  const suggested = countryOptions(make, "Anywhere", "", "en", "GB");
  assert.equal(suggested.length, 251);
  assert.deepEqual(suggested.slice(0, 3), [
    { value: "", label: "Anywhere", selected: true, disabled: false },
    { value: "GB", label: "🇬🇧 United Kingdom", selected: false, disabled: false },
    { value: "", label: "──────────", selected: false, disabled: true },
  ]);
  assert.equal(suggested.filter((o) => o.value === "GB").length, 1);
});
