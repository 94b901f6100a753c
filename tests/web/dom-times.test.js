// The page helpers' times: relative times, clock times and month names, over tables of cases.
// The element helpers need a document and are tested in Chromium (tests/browser/dom.test.js).
process.env.TZ = "UTC"; // before any formatter exists: clock times are local times

import { test } from "node:test";
import assert from "node:assert/strict";

const { ago, time, monthYear, fullDate } = await import("/app/dom");

// ICU writes some blanks as no-break spaces ("2:05 PM").
const plain = (text) => text.replace(/\s/g, " ");

const NOW = Date.UTC(2024, 5, 15, 12, 0, 0);
const S = 1000;

test("ago: the first unit the distance reaches, rounded, in the reader's words; under a minute, just now", () => {
  const cases = [
    [NOW, "just now"],
    [NOW - 30 * S, "just now"],
    [NOW + 30 * S, "just now"],
    [NOW - 59.9 * S, "just now"],
    [NOW - 60 * S, "1 minute ago"],
    [NOW + 90 * S, "in 2 minutes"],
    [NOW - 3 * 60 * S, "3 minutes ago"],
    [NOW - 59 * 60 * S, "59 minutes ago"],
    [NOW - 3600 * S, "1 hour ago"],
    [NOW - 2.5 * 3600 * S, "2 hours ago"], // rounds half up: -2.5 -> -2
    [NOW - 86400 * S, "yesterday"],
    [NOW + 86400 * S, "tomorrow"],
    [NOW - 1.5 * 86400 * S, "yesterday"],
    [NOW - 2 * 86400 * S, "2 days ago"],
    [NOW - 6.9 * 86400 * S, "7 days ago"], // still under a week
    [NOW - 7 * 86400 * S, "last week"],
    [NOW - 29 * 86400 * S, "4 weeks ago"],
    [NOW - 30 * 86400 * S, "last month"],
    [NOW - 364 * 86400 * S, "12 months ago"],
    [NOW - 365 * 86400 * S, "last year"],
    [NOW - 3 * 365 * 86400 * S, "3 years ago"],
  ];
  for (const [at, expected] of cases) {
    assert.equal(ago(at, NOW, "en-US"), expected, `${(at - NOW) / S} s`);
  }
  assert.equal(ago(NOW - 86400 * S, NOW, "de"), "gestern");
  assert.equal(ago(NOW - 3 * 60 * S, NOW, "fr"), "il y a 3 minutes");
  // Without a fixed "now", the clock decides.
  assert.equal(ago(Date.now() - 5 * 60 * S, undefined, "en-US"), "5 minutes ago");
});

test("time: hour and two-digit minute in local time, seconds when asked", () => {
  const at = Date.UTC(2024, 0, 5, 14, 5, 9);
  const cases = [
    [at, false, "en-US", "2:05 PM"],
    [at, true, "en-US", "2:05:09 PM"],
    [at, false, "en-GB", "14:05"],
    [at, true, "en-GB", "14:05:09"],
    [Date.UTC(2024, 0, 5, 9, 3, 0), false, "en-US", "9:03 AM"],
    [Date.UTC(2024, 0, 5, 0, 0, 0), false, "en-US", "12:00 AM"],
    [Date.UTC(2024, 0, 5, 0, 0, 0), false, "en-GB", "0:00"],
  ];
  for (const [ms, withSeconds, locale, expected] of cases) {
    assert.equal(plain(time(ms, withSeconds, locale)), expected, `${locale} ${withSeconds}`);
  }
});

test("monthYear: the long month name and the year in the reader's language", () => {
  const cases = [
    [Date.UTC(2024, 1, 15), "en-US", "February 2024"],
    [Date.UTC(1999, 11, 31, 23, 59), "en-US", "December 1999"],
    [Date.UTC(2024, 1, 15), "fr", "février 2024"],
    [Date.UTC(2024, 1, 15), "de", "Februar 2024"],
  ];
  for (const [ms, locale, expected] of cases) assert.equal(monthYear(ms, locale), expected, locale);
});

test("fullDate: what toLocaleString gives, for any time a line may carry", () => {
  const cases = [Date.UTC(2024, 0, 5, 14, 5, 9), Date.UTC(1999, 11, 31, 23, 59, 59), 0, -1, 8.64e15, NaN, 8.64e15 + 1, "2024-01-05T14:05:09Z", undefined];
  for (const locale of [undefined, "en-US", "en-GB", "de"]) {
    for (const ms of cases) assert.equal(fullDate(ms, locale), new Date(ms).toLocaleString(locale), `${ms} ${locale}`);
  }
});
