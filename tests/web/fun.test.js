import { test } from "node:test";
import assert from "node:assert/strict";
import { EMOTICONS, applyEmoticons, balloon, emoteAction } from "/app/fun";
import { activityEmoji, activityShown, activityAction, liveAlertText } from "/app/activity";

test("emoticons turn into emoji only as whole words", () => {
  assert.equal(EMOTICONS.size, 35);
  const cases = [
    [":).", "🙂."],
    [":-P!!", "😛!!"],
    [":/", ":/"],
    ["x:)", "x:)"],
    ["XD!x", "XD!x"],
    ["xd", "xd"],
    ["<3 you", "\u2764\uFE0F you"],
    ["</3", "💔"],
    ["ok >:(\n\t:D", "ok 😠\n\t😄"],
    ["O:) ^_^ -_- o_O", "😇 😊 😑 😳"],
    ["http://a.com/:)", "http://a.com/:)"],
    ["!", "!"],
    ["constructor toString", "constructor toString"],
    ["", ""],
  ];
  for (const [text, shown] of cases) assert.equal(applyEmoticons(text), shown, text);
});

test("balloon prefixes pick the balloon, emoticons and bare prefixes stay said", () => {
  const cases = [
    ["^brb", "sticky", "brb"],
    ["!watch out ", "shout", "watch out"],
    [":  hmm ", "think", "hmm"],
    ["!", "say", "!"],
    ["^   ", "say", "^   "],
    [":)", "say", ":)"],
    [":D! ok", "say", ":D! ok"],
    ["^_^ hi", "say", "^_^ hi"],
    ["hello", "say", "hello"],
    ["", "say", ""],
  ];
  for (const [text, kind, said] of cases) assert.deepEqual(balloon(text), { kind, text: said }, text);
});

test("a /me action is the rest of the text", () => {
  assert.equal(emoteAction("/me waves"), "waves");
  for (const text of ["/me ", "/ME waves", "/mewaves", " /me waves", null]) assert.equal(emoteAction(text), null, String(text));
});

test("activity texts", () => {
  assert.deepEqual(
    ["music", "game", "watching", "live", "podcast", undefined].map(activityEmoji),
    ["🎵", "🎮", "📺", "🔴", "✨", "✨"],
  );
  assert.equal(activityShown({ kind: "podcast", title: "X" }), "✨ X");
  assert.equal(activityShown({ kind: "music" }), "");
  assert.equal(activityShown(null), "");
  assert.equal(activityShown({ kind: "music", title: "Song", detail: "Band" }), "🎵 Song — Band");
  assert.deepEqual(
    [{ kind: "game" }, { kind: "watching" }, { kind: "live" }, { kind: "music" }, null].map(activityAction),
    ["Join", "Watch", "Watch", "Open", "Open"],
  );
  assert.deepEqual(liveAlertText("pat", { title: "A", source: "S" }), { title: "🔴 pat is live on S", body: "A" });
  assert.deepEqual(liveAlertText("pat", { title: "A", detail: "B" }), { title: "🔴 pat is live", body: "A — B" });
  assert.deepEqual(liveAlertText("pat", { kind: "live" }), { title: "🔴 pat is live", body: "" });
});
