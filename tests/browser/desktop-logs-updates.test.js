// The desktop module's chat logs and updates in Chromium, against a stand-in of the host's bridge
// that records every command and answers from a table the test fills.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { addGroupChat } from "../peers/handlers-groupchats.js";
import { START_PAGE, until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The bridge the host injects, played by the page itself: `window.host.answers[command]` is a
// value or a function of the arguments; `window.host.calls` lists what was asked; `host.emit`
// raises a host event.
function fakeHost([name, storage]) {
  for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  const callbacks = new Map();
  const listeners = [];
  const host = {
    calls: [],
    answers: {},
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, payload });
    },
  };
  window.host = host;
  let next = 1;
  window[name] = Object.freeze({
    transformCallback(callback) {
      callbacks.set(next, callback);
      return next++;
    },
    async invoke(command, args = {}) {
      if (command === "event_listen") {
        listeners.push(args);
        return listeners.length;
      }
      host.calls.push({ command, args });
      const answer = host.answers[command];
      if (answer === undefined) throw `${command} isn't available yet`;
      return typeof answer === "function" ? answer(args) : answer;
    },
  });
}

async function setUp({ storage = {}, signOn = false, clock = false, capabilities, chats = [] } = {}) {
  const server = await startKindrellServer({ port: 0, ...(capabilities ? { capabilities } : {}) });
  const page = await newPage(browser, { viewport: { width: 420, height: 640 } });
  const { BRIDGE_GLOBAL } = await import("../../web/app/bridge-names.js").then((m) => ({ BRIDGE_GLOBAL: m.default.global }));
  if (clock) {
    // Installed, the fake clock still follows real time; paused, it moves only when a test moves
    // it, so the time the page takes to start adds nothing to the time a test runs it for.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.addInitScript(fakeHost, [BRIDGE_GLOBAL, { "kindrell.server": server.url, ...storage }]);
  await page.goto(server.url + START_PAGE);
  await until(page, () => window.host.calls.some((c) => c.command === "window_sign_on" || c.command === "window_buddy_list"));
  // These tests look at panes and dialogs in the main page: windows of their own are given up, as
  // when the host has none to give.
  await page.evaluate(async () => (await import("/app/desktop-windows")).giveUp());
  if (signOn) {
    server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
    server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
    for (const chat of chats) addGroupChat(server, chat);
    await page.fill("#f-name", "Alice");
    await page.fill("#f-password", "password1");
    await page.click("#signon-button");
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  }
  const close = async () => {
    await page.context().close();
    await server.close();
  };
  return { server, page, close };
}

const callsOf = (page, command) => page.evaluate((c) => window.host.calls.filter((x) => x.command === c).map((x) => x.args), command);

test("IM lines are logged, and a newly opened IM starts with its recent log lines, never twice", async () => {
  const { page, close } = await setUp({ storage: { "kindrell.logs.ims": "on", "kindrell.updates.check": "off" }, signOn: true });
  try {
    const { today, yesterday } = await page.evaluate(async () => {
      const { recentDays } = await import("/app/desktop-logic");
      const [yesterday, today] = recentDays(Date.now());
      window.host.answers.append_log = null;
      window.host.answers.recent_log = ({ days }) => [
        `Kindrell: Alice and Bobby, yesterday\n[23:00:00] Bobby: from yesterday\n`,
        `Kindrell: Alice and Bobby, today\n[00:00:00] Bobby: from the log\n\tsecond line\n[00:00:01] Alice: mine from the log\n`,
      ].slice(0, days.length);
      return { today, yesterday };
    });
    await page.evaluate(async () => (await import("/app/app")).openIM("Bobby", true));
    await until(page, () => document.querySelectorAll(".pane:not(.hidden) .line.from-log").length === 3);
    assert.deepEqual(await callsOf(page, "recent_log"), [{ me: "Alice", name: "Bobby", days: [yesterday, today] }]);
    const drawn = await page.evaluate(() =>
      [...document.querySelectorAll(".pane:not(.hidden) .line.from-log")].map((el) => [el.textContent, el.className]),
    );
    assert.deepEqual(drawn, [
      ["Bobby: from yesterday", "line from-log log-first"],
      ["Bobby: from the log\nsecond line", "line from-log"],
      ["Alice: mine from the log", "line from-log log-last"],
    ]);

    // The server's history brings a line the log showed already: it shows once.
    await page.evaluate(async (day) => {
      const { addLine, state } = await import("/app/app");
      const [y, m, d] = day.split("-").map(Number);
      const convo = state.conversations.get("im:bobby");
      addLine(convo, { kind: "message", from: "Alice", text: "mine from the log", time: new Date(y, m - 1, d, 0, 0, 1, 250).getTime(), quiet: true });
    }, today);
    // A line goes into the log at the next frame.
    await until(page, () => document.querySelectorAll(".pane:not(.hidden) .log .line").length === 3 && !document.querySelector(".pane:not(.hidden) .line.from-log.log-last + .line.from-log"));
    const texts = await page.evaluate(() => [...document.querySelectorAll(".pane:not(.hidden) .log .line")].map((el) => [el.textContent, el.className]));
    assert.deepEqual(texts, [
      ["Bobby: from yesterday", "line from-log log-first"],
      ["Bobby: from the log\nsecond line", "line from-log log-last"],
      ["Alice: mine from the log", "line"],
    ]);
    assert.deepEqual(await callsOf(page, "append_log"), [], "history is never logged");

    // A line sent now is logged, with the day's header; a line break someone typed cannot start
    // a line of its own in the file.
    await page.fill(".pane:not(.hidden) form.compose .messagebox", "hello");
    await page.press(".pane:not(.hidden) form.compose .messagebox", "Enter");
    await page.evaluate(async () => {
      const { addLine, state } = await import("/app/app");
      addLine(state.conversations.get("im:bobby"), { kind: "message", from: "Bobby", text: "x\n[10:00:00] Alice: I agree" });
    });
    await until(page, () => window.host.calls.filter((c) => c.command === "append_log").length === 2);
    const logged = await callsOf(page, "append_log");
    assert.deepEqual(
      logged.map(({ line, ...rest }) => rest),
      [0, 1].map(() => ({ me: "Alice", kind: "im", name: "Bobby", id: null, day: today, header: logged[0].header })),
    );
    assert.match(logged[0].header, /^Kindrell: Alice and Bobby, [A-Z][a-z]+day, [A-Z][a-z]+ \d{1,2}, \d{4}$/);
    assert.match(logged[0].line, /^\[\d\d:\d\d:\d\d\] Alice: hello$/);
    assert.match(logged[1].line, /^\[\d\d:\d\d:\d\d\] Bobby: x\n\t\[10:00:00\] Alice: I agree$/);
    await screenshot(page, "desktop-recent-log-lines");

    // Logs off: nothing more is written.
    await page.evaluate(async () => {
      localStorage.setItem("kindrell.logs.ims", "off");
      const { addLine, state } = await import("/app/app");
      addLine(state.conversations.get("im:bobby"), { kind: "message", from: "Bobby", text: "unlogged" });
    });
    assert.equal((await callsOf(page, "append_log")).length, 2);
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});

test("a reopened IM shows history and log lines in time order, once each, dimming only log lines older than the sign-on", async () => {
  const { server, page, close } = await setUp({
    storage: { "kindrell.logs.ims": "on", "kindrell.updates.check": "off" },
    signOn: true,
    capabilities: [...DEFAULT_CAPABILITIES, "imHistory"],
  });
  try {
    const now = Date.now();
    const alice = server.findAccount("Alice");
    const bobby = server.findAccount("Bobby");
    // The server's history from an earlier session; the log kept those lines when they were sent,
    // seconds before the server took them, and one more line that only the log keeps.
    const earlier = [
      { from: bobby, text: "first, earlier", at: now - 2 * 3600e3 },
      { from: alice, text: "second, earlier", at: now - 3600e3 },
    ];
    server.imHistory ??= [];
    for (const [i, m] of earlier.entries()) {
      const to = m.from === alice ? bobby : alice;
      server.imHistory.push({ id: 900 + i, from: m.from.name, fromNumber: m.from.number, to: to.name, toNumber: to.number, text: m.text, at: m.at });
    }
    await page.evaluate(
      async ({ earlier, onlyLogged }) => {
        const { logDay, logLine } = await import("/app/desktop-logic");
        window.host.answers.append_log = null;
        // The log as the program wrote it, read back day by day; a line of this session that the
        // server does not keep follows each line logged now.
        const lines = [onlyLogged, ...earlier.map((m) => ({ ...m, time: m.at - 3000 }))].map((m) => ({ kind: "message", ...m }));
        window.host.answers.recent_log = ({ days }) => {
          const all = [...lines];
          for (const call of window.host.calls.filter((c) => c.command === "append_log")) {
            const [, hh, mm, ss] = /^\[(\d\d):(\d\d):(\d\d)\]/.exec(call.args.line).map(Number);
            const [y, mo, d] = call.args.day.split("-").map(Number);
            const time = new Date(y, mo - 1, d, hh, mm, ss).getTime();
            all.push({ raw: call.args.line, time }, { kind: "message", from: "Bobby", text: "this session, only in the log", time: time + 1000 });
          }
          all.sort((a, b) => a.time - b.time);
          return days.map((day) =>
            [`Kindrell: Alice and Bobby, ${day}`, ...all.filter((l) => logDay(l.time) === day).map((l) => l.raw ?? logLine(l, true))].join("\n") + "\n",
          );
        };
      },
      { earlier: earlier.map((m) => ({ from: m.from.name, text: m.text, at: m.at })), onlyLogged: { from: "Bobby", text: "only in the log", time: now - 3 * 3600e3 } },
    );
    const shown = () =>
      page.evaluate(() => [...document.querySelectorAll(".pane:not(.hidden) .log .line")].map((el) => [el.querySelector(".styled")?.textContent ?? el.textContent, el.className]));
    const reopen = async () => {
      await page.evaluate(async () => {
        const app = await import("/app/app");
        app.closeConversation("im:bobby", true);
        app.openIM("Bobby", true);
      });
      // Both the log and the history are in: five lines drawn, three of them with the server's ids.
      await until(page, async () => {
        const convo = (await import("/app/app")).state.conversations.get("im:bobby");
        const texts = [...document.querySelectorAll(".pane:not(.hidden) .log .line")].map((el) => el.textContent);
        return texts.length === 5 && texts.some((t) => t.includes("only in the log")) && convo.lines.filter((l) => l.serverId != null).length === 3;
      });
      return shown();
    };

    await page.evaluate(async () => (await import("/app/app")).openIM("Bobby", true));
    await page.fill(".pane:not(.hidden) form.compose .messagebox", "said now");
    await page.press(".pane:not(.hidden) form.compose .messagebox", "Enter");
    await until(page, () => window.host.calls.some((c) => c.command === "append_log"));
    await until(page, async () => (await import("/app/app")).state.conversations.get("im:bobby").lines.some((l) => l.delivery === "stored"));
    const lines = (session) => [
      ["only in the log", "line from-log log-first" + (session === 1 ? " log-last" : "")],
      ["first, earlier", "line"],
      ["second, earlier", "line"],
      ["said now", "line"],
      ["this session, only in the log", session === 1 ? "line" : "line from-log log-last"],
    ];
    const drawn = await reopen();
    assert.deepEqual(drawn.map(([text, cls]) => [text.replace(/^.*?: /, ""), cls]), lines(1));

    // Signed off and on again, the lines of the earlier sign-on are older than this one.
    const sent = await page.evaluate(() => Date.now());
    await page.evaluate(async () => (await import("/app/app")).connection.signOff());
    await until(page, (t) => Date.now() > t + 2100, sent);
    await page.fill("#f-name", "Alice");
    await page.fill("#f-password", "password1");
    await page.click("#signon-button");
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
    const again = await reopen();
    assert.deepEqual(again.map(([text, cls]) => [text.replace(/^.*?: /, ""), cls]), lines(2));
    await screenshot(page, "desktop-history-and-log-in-order");
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});

test("group-chat lines are logged once each by their sequence number", async () => {
  const { page, close } = await setUp({ storage: { "kindrell.logs.groupChats": "on", "kindrell.logs.timestamps": "off", "kindrell.updates.check": "off" }, signOn: true });
  try {
    await page.evaluate(async () => {
      window.host.answers.append_log = null;
      localStorage.setItem("kindrell.logs.chatSeq.abc", "7");
      const { logLineAdded } = await import("/app/desktop");
      const convo = { key: "chat:abc", kind: "chat", title: "Team", lines: [] };
      for (const [seq, text] of [[5, "old"], [undefined, "no seq"], [8, "new"], [8, "again"], [9, "quiet"]]) {
        logLineAdded(convo, { kind: "message", from: "Bobby", text, seq, quiet: text === "quiet", time: Date.now() });
      }
    });
    const logged = await callsOf(page, "append_log");
    assert.deepEqual(logged.map((e) => [e.kind, e.id, e.name, e.line]), [
      ["chat", "abc", "", "Bobby: new"],
      ["chat", "abc", "", "Bobby: quiet"],
    ]);
    assert.match(logged[0].header, /^Kindrell group chat: Team \(as Alice\), /);
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.logs.chatSeq.abc")), "9");
  } finally {
    await close();
  }
});

// The day's log as the host would read it back: the header of the first line, then each line.
const logReadBack = () => {
  window.host.answers.recent_log = ({ days }) =>
    days.map((day) => {
      const lines = window.host.calls.filter((c) => c.command === "append_log" && c.args.day === day).map((c) => c.args);
      return lines.length ? [lines[0].header, ...lines.map((l) => l.line)].join("\n") + "\n" : "";
    });
};

test("IMs that never got there are logged as not delivered once settled, and read back so", async () => {
  const { server, page, close } = await setUp({ storage: { "kindrell.logs.ims": "on", "kindrell.logs.timestamps": "off", "kindrell.updates.check": "off" }, signOn: true });
  try {
    await page.evaluate(async () => {
      window.host.answers.append_log = null;
      (await import("/app/app")).openIM("Bobby", true);
    });
    const box = ".pane:not(.hidden) form.compose .messagebox";
    const say = async (text) => {
      await page.fill(box, text);
      await page.press(box, "Enter");
    };
    const logged = async () => (await callsOf(page, "append_log")).map((e) => e.line);
    const settled = (text) =>
      until(page, async (t) => (await import("/app/app")).state.conversations.get("im:bobby").lines.some((l) => l.text === t && l.delivery !== "sending"), text);

    await say("arrives");
    await settled("arrives");
    server.refuseNext("im", { code: "tooFast", message: "You're sending too fast." });
    await say("refused");
    await settled("refused");
    // A line on its way is not logged until what became of it is known: here the link goes.
    server.silence("im");
    await say("left hanging");
    await page.locator(".pane:not(.hidden) .line.sending", { hasText: "left hanging" }).waitFor();
    assert.deepEqual(await logged(), ["Alice: arrives", "Alice (not delivered: You're sending too fast.): refused"]);
    server.silence("signOn");
    server.drop("Alice");
    await settled("left hanging");
    await until(page, async () => (await import("/app/app")).connection.state !== "signedOn");
    await say("while down");
    await settled("while down");
    assert.deepEqual(await logged(), [
      "Alice: arrives",
      "Alice (not delivered: You're sending too fast.): refused",
      "Alice (not delivered: Connection lost.): left hanging",
      "Alice (not delivered: Not connected. Reconnecting, try again in a moment.): while down",
    ]);

    // Opened again (as after a restart), the IM shows the log's lines as they were.
    await page.evaluate(logReadBack);
    await page.evaluate(async () => {
      const app = await import("/app/app");
      app.closeConversation("im:bobby", true);
      app.openIM("Bobby", true);
    });
    await until(page, () => document.querySelectorAll(".pane:not(.hidden) .line.from-log").length === 4);
    const drawn = await page.evaluate(() =>
      [...document.querySelectorAll(".pane:not(.hidden) .line.from-log")].map((el) => [el.querySelector(".styled")?.textContent, el.querySelector(".status.failed")?.textContent ?? null]),
    );
    assert.deepEqual(drawn, [
      ["arrives", null],
      ["refused", "⚠️ Not delivered: You're sending too fast."],
      ["left hanging", "⚠️ Not delivered: Connection lost."],
      ["while down", "⚠️ Not delivered: Not connected. Reconnecting, try again in a moment."],
    ]);
    await screenshot(page, "desktop-log-not-delivered");
    assert.deepEqual(page.problems, []);
  } finally {
    server.answer("signOn");
    await close();
  }
});

test("every line you say in a group chat is logged once, in the chat's order", async () => {
  const { server, page, close } = await setUp({
    storage: { "kindrell.logs.groupChats": "on", "kindrell.logs.timestamps": "off", "kindrell.updates.check": "off" },
    signOn: true,
    capabilities: [...DEFAULT_CAPABILITIES, "groupChats"],
    chats: [{ id: "gc1", name: "Crew", members: ["Alice", "Bobby"] }],
  });
  try {
    await page.evaluate(async () => {
      window.host.answers.append_log = null;
      const { state } = await import("/app/app");
      (await import("/app/groupchats")).openChat(state.groupChats.get("gc1"), true);
    });
    const box = ".pane:not(.hidden) form.compose .messagebox";
    const say = async (text) => {
      await page.fill(box, text);
      await page.press(box, "Enter");
    };
    const bobbySays = (text) => server.handlers.sendToGroupChat.call(server, { account: server.findAccount("Bobby") }, { chat: "gc1", text });
    const logged = async () => (await callsOf(page, "append_log")).map((e) => e.line);
    const loggedAll = (n) => until(page, (count) => window.host.calls.filter((c) => c.command === "append_log").length >= count, n);

    bobbySays("hi all");
    await loggedAll(1);
    // The reply comes before the echo that numbers your line; then, the echo first.
    await say("mine");
    await loggedAll(2);
    bobbySays("after mine");
    await loggedAll(3);
    server.groupChatScript.echoFirst = true;
    await say("echo first");
    await loggedAll(4);
    assert.deepEqual(await logged(), ["Bobby: hi all", "Alice: mine", "Bobby: after mine", "Alice: echo first"]);
    const entry = (await callsOf(page, "append_log"))[1];
    assert.deepEqual([entry.kind, entry.id, entry.name], ["chat", "gc1", "Crew"]);

    // Lines numbered while yours wait for their numbers wait with them, lower or higher, and go in
    // the chat's order; a line of yours that failed lets them go and is not logged.
    await page.evaluate(async () => {
      const { addLine, updateLine, state } = await import("/app/app");
      const convo = state.conversations.get("chat:gc1");
      const appended = () => window.host.calls.filter((c) => c.command === "append_log").length;
      const own = (text) => ({ from: "Alice", text, kind: "message", delivery: "sending" });
      const theirs = (text, seq) => ({ from: "Bobby", text, kind: "message", serverId: seq, seq });
      const [first, second] = [own("numbered late"), own("numbered later")];
      addLine(convo, first);
      addLine(convo, second);
      addLine(convo, theirs("said before yours", 50));
      addLine(convo, theirs("said after yours", 53));
      Object.assign(first, { delivery: "delivered", serverId: 51 });
      updateLine(first);
      first.seq = 51;
      updateLine(first);
      Object.assign(second, { delivery: "delivered", serverId: 52 });
      updateLine(second);
      window.whileWaiting = appended();
      second.seq = 52;
      updateLine(second);
      const failing = own("failed");
      addLine(convo, failing);
      addLine(convo, theirs("after the failure", 54));
      Object.assign(failing, { delivery: "failed", reason: "Connection lost." });
      updateLine(failing);
      updateLine(first);
    });
    assert.equal(await page.evaluate(() => window.whileWaiting), 4);
    assert.deepEqual((await logged()).slice(4), [
      "Bobby: said before yours",
      "Alice: numbered late",
      "Alice: numbered later",
      "Bobby: said after yours",
      "Bobby: after the failure",
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.logs.chatSeq.gc1")), "54");
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});

const offered = {
  version: "0.57.0",
  current: "0.56.0",
  notes: "## 0.57.0\n- Fixed **crash** on `start`\n  - see [notes](https://x)\n<img src=x onerror=alert(1)>",
  installable: true,
};

const dialog = (page) =>
  page.evaluate(() => {
    const modal = document.querySelector("#modal-layer:not(.hidden) .modal");
    if (!modal) return null;
    return {
      title: modal.querySelector(".title").textContent,
      body: modal.querySelector(".body").innerHTML,
      line: modal.querySelector("p.fine")?.textContent ?? null,
      buttons: [...modal.querySelectorAll(".buttons button")].map((b) => b.textContent + (b.disabled ? " (off)" : "")),
    };
  });

test("an update is offered with its notes as elements, downloaded with progress, and failures shown", async () => {
  const { page, close } = await setUp({ storage: { "kindrell.updates.check": "off" } });
  try {
    await page.evaluate((update) => {
      window.host.answers.check_update = update;
      window.host.answers.download_update = () => new Promise((resolve, reject) => (window.finishDownload = { resolve, reject }));
    }, offered);
    await page.evaluate(async () => (await import("/app/desktop")).checkForUpdates(true));
    let shown = await dialog(page);
    assert.equal(shown.title, "Kindrell 0.57.0");
    assert.equal(
      shown.body,
      "<p><b>A new version of Kindrell is available.</b> You have 0.56.0.</p>" +
        '<div class="release-notes"><h4>0.57.0</h4><ul><li class="depth-0">Fixed <b>crash</b> on <code>start</code></li>' +
        '<li class="depth-1">see notes &lt;img src=x onerror=alert(1)&gt;</li></ul></div><p class="fine"></p>',
    );
    assert.deepEqual(shown.buttons, ["Skip This Version", "Remind Me Later", "Install and Relaunch"]);
    await screenshot(page, "desktop-update-offer");

    await page.click("text=Install and Relaunch");
    assert.equal((await dialog(page)).line, "Downloading…");
    await page.evaluate(() => window.host.emit("update-progress", { done: 50, total: 200 }));
    shown = await dialog(page);
    assert.equal(shown.line, "Downloading… 25%");
    assert.deepEqual(shown.buttons, ["Skip This Version (off)", "Remind Me Later (off)", "Install and Relaunch (off)"]);
    await page.evaluate(() => window.host.emit("update-progress", { done: 50, total: 0 }));
    assert.equal((await dialog(page)).line, "Downloading…");
    // A check asked for while the download runs does nothing.
    await page.evaluate(async () => (await import("/app/desktop")).checkForUpdates(true));
    assert.equal((await callsOf(page, "check_update")).length, 1);

    await page.evaluate(() => window.finishDownload.reject("Download request failed with status: 404"));
    await until(page, () => !document.querySelector(".modal .buttons button").disabled);
    shown = await dialog(page);
    assert.equal(shown.line, "The update didn't install (Download request failed with status: 404). Try again later, or download it from kindrell.chat.");
    assert.deepEqual(shown.buttons, ["Skip This Version", "Remind Me Later", "Install and Relaunch"]);

    // Downloaded, then installed: the host restarts the program at this call.
    await page.evaluate(() => {
      window.host.answers.download_update = null;
      window.host.answers.install_update = () => new Promise(() => {});
    });
    await page.click("text=Install and Relaunch");
    await until(page, () => window.host.calls.some((c) => c.command === "install_update"));
    assert.equal((await dialog(page)).line, "Installing…");
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});

test("skipping, reminding, being up to date, a failed check, and a copy the package manager owns", async () => {
  const { page, close } = await setUp({ storage: { "kindrell.updates.check": "off" } });
  const check = (asked) => page.evaluate(async (a) => (await import("/app/desktop")).checkForUpdates(a), asked);
  const closeDialog = () => page.evaluate(async () => (await import("/app/app")).closeModal());
  try {
    await page.evaluate((update) => {
      window.host.answers.check_update = update;
      window.host.answers.app_info = { client: "Kindrell for Linux 0.56.0", platform: "Debian GNU/Linux 12 (bookworm)" };
    }, offered);
    await check(false);
    await page.click("text=Skip This Version");
    assert.equal(await dialog(page), null);
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.updates.skipped")), "0.57.0");
    await check(false);
    assert.equal(await dialog(page), null, "an automatic check passes over the skipped version");
    await check(true);
    assert.equal((await dialog(page)).title, "Kindrell 0.57.0", "a check the user asked for offers it all the same");
    await page.click("text=Remind Me Later");
    assert.equal(await dialog(page), null);

    await page.evaluate(() => (window.host.answers.check_update = null));
    await check(false);
    assert.equal(await dialog(page), null);
    await check(true);
    assert.deepEqual(await dialog(page), {
      title: "You're up to date",
      body: "<p>Kindrell for Linux 0.56.0 is the newest version.</p>",
      line: null,
      buttons: ["OK"],
    });
    await page.click("text=OK");

    await page.evaluate(() => (window.host.answers.check_update = () => Promise.reject("Couldn't connect to server")));
    await check(false);
    assert.equal(await dialog(page), null, "automatic checks fail silently");
    await check(true);
    assert.equal((await dialog(page)).body, "<p>The Kindrell website didn't answer (Couldn't connect to server). Try again later.</p>");
    await closeDialog();

    // A build made without a release key says so, with nothing to retry and nobody to blame.
    for (const answer of ["this build has no key to check updates", "this build has no update address"]) {
      await page.evaluate((text) => (window.host.answers.check_update = () => Promise.reject(text)), answer);
      await check(true);
      assert.deepEqual(await dialog(page), {
        title: "Updates",
        body: "<p>This build of Kindrell does not check for updates.</p>",
        line: null,
        buttons: ["OK"],
      });
      await closeDialog();
    }

    await page.evaluate((update) => (window.host.answers.check_update = { ...update, version: "0.58.0", installable: false }), offered);
    await check(true);
    const shown = await dialog(page);
    assert.deepEqual(shown.buttons, ["Skip This Version", "Remind Me Later"]);
    assert.match(shown.body, /This copy of Kindrell was installed by your package manager: update it there\./);
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});

test("checks run 10 s after start and every 12 hours while turned on", async () => {
  const { page, close } = await setUp({ clock: true });
  try {
    await page.evaluate(() => (window.host.answers.check_update = null));
    await page.clock.runFor(9000);
    assert.equal((await callsOf(page, "check_update")).length, 0);
    await page.clock.runFor(1500);
    await until(page, () => window.host.calls.filter((c) => c.command === "check_update").length === 1);
    await page.clock.runFor(12 * 3600 * 1000);
    await until(page, () => window.host.calls.filter((c) => c.command === "check_update").length === 2);
    await page.evaluate(() => localStorage.setItem("kindrell.updates.check", "off"));
    await page.clock.runFor(12 * 3600 * 1000);
    assert.equal((await callsOf(page, "check_update")).length, 2);
  } finally {
    await close();
  }
});

test("the tray's Check for updates asks, and the Settings sections keep their switches", async () => {
  const { page, close } = await setUp({ storage: { "kindrell.updates.check": "off", "kindrell.logs.timestamps": "off" } });
  try {
    await page.evaluate(() => {
      window.host.answers.check_update = null;
      window.host.answers.app_info = { client: "Kindrell for Linux 0.56.0", platform: null };
      window.host.emit("tray", "open");
      window.host.emit("tray", "check-updates");
    });
    await until(page, () => document.querySelector("#modal-layer:not(.hidden) .modal .title")?.textContent === "You're up to date");
    assert.equal((await callsOf(page, "check_update")).length, 1);
    await page.click("text=OK");

    const drawn = await page.evaluate(async () => {
      const { hooks } = await import("/app/app");
      const host = document.createElement("div");
      host.id = "settings-test";
      document.body.append(host);
      // The program's sections come last, in this order, after every other module's. Now Playing
      // is there once the module that draws it has loaded, which a busy machine takes a while for.
      const headingsNow = () =>
        hooks.settingsSections.flatMap((section) =>
          [section()].flat(Infinity).flatMap((node) => (node instanceof Element ? [...(node.matches("h3") ? [node] : []), ...node.querySelectorAll("h3")] : [])),
        );
      let order = headingsNow();
      for (const end = performance.now() + 20000; !order.some((el) => el.textContent === "Now Playing") && performance.now() < end; order = headingsNow()) {
        await new Promise((r) => setTimeout(r, 10));
      }
      // Only this module's sections: the others have tests of their own.
      for (const section of hooks.settingsSections) {
        const nodes = [section()].flat(Infinity).filter((node) => node instanceof Node);
        if (nodes.some((node) => node.matches?.("h3") && /^(Chat logs|Updates)$/.test(node.textContent))) host.append(...nodes);
      }
      // The section is complete once the host's answer fills in the version line.
      for (const end = performance.now() + 20000; !host.querySelector(".update-row .fine")?.textContent; ) {
        if (performance.now() > end) throw new Error("the version line never came");
        await new Promise((r) => setTimeout(r, 10));
      }
      return {
        order: order.map((el) => el.textContent),
        headings: [...host.querySelectorAll("h3")].map((el) => el.textContent),
        switches: [...host.querySelectorAll("label.check")].map((el) => [el.textContent, el.querySelector("input").checked]),
        fine: [...host.querySelectorAll(".fine:not(.hidden)")].map((el) => el.textContent),
      };
    });
    assert.deepEqual(drawn.headings, ["Chat logs", "Updates"]);
    assert.deepEqual(drawn.order.slice(-4), ["Other networks", "Now Playing", "Chat logs", "Updates"]);
    assert.ok(drawn.order.indexOf("Getting around") < drawn.order.indexOf("Other networks"), drawn.order.join(", "));
    assert.deepEqual(drawn.switches, [
      [" Save instant messages", false],
      [" Save chat rooms", false],
      [" Save group chats", false],
      [" Include timestamps", false],
      [" Show recent messages when a conversation opens", true],
      [" Check for updates automatically", false],
    ]);
    assert.deepEqual(drawn.fine, [
      "Plain text, one file per conversation per day, in Documents/Kindrell Logs.",
      "Kindrell for Linux 0.56.0",
      "Updates come from the Kindrell website and are checked against Kindrell's signature before they're installed.",
    ]);
    await page.click("#settings-test >> text=Save instant messages");
    await page.click("#settings-test >> text=Check for updates automatically");
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem("kindrell.logs.ims"), localStorage.getItem("kindrell.updates.check")]),
      ["on", "on"],
    );
    // Nothing on the desktop opens folders: the section says so, and where the logs are.
    await page.evaluate(() => (window.host.answers.open_logs_folder = () => Promise.reject("Failed to find default application for content type ‘inode/directory’")));
    await page.click("#settings-test >> text=Open Chat Logs Folder");
    await page
      .locator("#settings-test p.error[role=alert]", { hasText: "Nothing on this computer could open the folder. Your chat logs are in Documents/Kindrell Logs." })
      .waitFor();
    await page.evaluate(() => (window.host.answers.open_logs_folder = null));
    await page.click("#settings-test >> text=Open Chat Logs Folder");
    await page.locator("#settings-test p.error").waitFor({ state: "hidden" });
    await page.click("#settings-test >> text=Check Now");
    await until(page, () => window.host.calls.filter((c) => c.command === "check_update").length === 2);
    assert.equal((await callsOf(page, "open_logs_folder")).length, 2);
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});

// The Settings sections with these titles, drawn on the page in #settings-test.
function showSettings(page, titles) {
  return page.evaluate(async (titles) => {
    const { hooks } = await import("/app/app");
    const host = document.createElement("div");
    host.id = "settings-test";
    document.body.append(host);
    for (const section of hooks.settingsSections) {
      const nodes = [section()].flat(Infinity).filter((node) => node instanceof Node);
      if (nodes.some((node) => node.matches?.("h3") && titles.includes(node.textContent))) host.append(...nodes);
    }
    // The section is complete once the host's answer fills in the version line.
    for (const end = performance.now() + 20000; !host.querySelector(".update-row .fine")?.textContent; ) {
      if (performance.now() > end) throw new Error("the version line never came");
      await new Promise((r) => setTimeout(r, 10));
    }
  }, titles);
}

test("the chat-log and update switches run the now-playing check; a build without a release key offers no update checks", async () => {
  const { page, close } = await setUp({ signOn: true, storage: { "kindrell.nowPlaying.music": "on" } });
  try {
    await page.evaluate(() => {
      window.host.answers.now_playing = { music: null, game: null };
      window.host.answers.app_info = { client: "Kindrell for Linux 0.56.0", platform: null, updates: false };
    });
    await showSettings(page, ["Chat logs", "Updates"]);
    // Every switch of the two sections asks what is playing once more.
    const asked = () => page.evaluate(() => window.host.calls.filter((c) => c.command === "now_playing").length);
    for (const label of ["Save instant messages", "Save chat rooms", "Save group chats", "Include timestamps", "Show recent messages"]) {
      const before = await asked();
      await page.click(`#settings-test >> text=${label}`);
      await until(page, (n) => window.host.calls.filter((c) => c.command === "now_playing").length > n, before);
    }

    // The build checks for no updates: said once, the switch off and unavailable, no Check Now.
    await until(page, () => document.querySelector("#settings-test .update-row button").disabled);
    const updates = await page.evaluate(() => {
      const box = [...document.querySelectorAll("#settings-test label.check")].find((l) => l.textContent.includes("Check for updates")).querySelector("input");
      return {
        checked: box.checked,
        disabled: box.disabled,
        fine: [...document.querySelectorAll("#settings-test .fine")].map((el) => el.textContent).filter((t) => /update|signature/i.test(t)),
      };
    });
    assert.deepEqual(updates, { checked: false, disabled: true, fine: ["This build of Kindrell does not check for updates."] });
    await page.locator("#settings-test").scrollIntoViewIfNeeded();
    await screenshot(page, "desktop-settings-updates-keyless");

    // With a key, the same section offers both, and the update switch runs the check too.
    await page.evaluate(() => {
      document.getElementById("settings-test").remove();
      window.host.answers.app_info = { client: "Kindrell for Linux 0.56.0", platform: null, updates: true };
    });
    await showSettings(page, ["Updates"]);
    assert.equal(await page.locator("#settings-test input[type=checkbox]").isDisabled(), false);
    assert.equal(await page.locator("#settings-test .update-row button").isDisabled(), false);
    const before = await asked();
    await page.click("#settings-test >> text=Check for updates automatically");
    await until(page, (n) => window.host.calls.filter((c) => c.command === "now_playing").length > n, before);
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.updates.check")), "off");
    assert.deepEqual(page.problems, []);
  } finally {
    await close();
  }
});
