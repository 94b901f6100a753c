// The service worker's handlers and the pure rules of web push, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as sw from "/app/sw";
import { detect, decodeKey, sameKey, conversationTarget } from "/app/push-logic";

const windowClient = (url, { focused = false, visibilityState = "visible" } = {}) => ({
  url,
  focused,
  visibilityState,
  focusCalls: 0,
  posted: [],
  focus() {
    this.focusCalls++;
    return Promise.resolve(this);
  },
  postMessage(message) {
    this.posted.push(message);
  },
});

const fakeClients = (windows) => ({
  opened: [],
  matchAll: async (options) => {
    assert.deepEqual(options, { type: "window", includeUncontrolled: true });
    return windows;
  },
  openWindow(url) {
    this.opened.push(url);
    return Promise.resolve(null);
  },
});

const fakeRegistration = () => ({
  shown: [],
  showNotification(title, options) {
    this.shown.push({ title, ...options });
    return Promise.resolve();
  },
});

const data = (value) => ({
  json() {
    return JSON.parse(value);
  },
});

test("a push shows its notification unless an app window is focused and visible; bad payloads get the defaults", async () => {
  const cases = [
    [data('{"title":"Bob","body":"hi","tag":"im:bob","conversation":"Bob"}'), { title: "Bob", body: "hi", tag: "im:bob", data: { conversation: "Bob" } }],
    [data("not json"), { title: "Kindrell", body: "New message", tag: "kindrell", data: { conversation: null } }],
    [null, { title: "Kindrell", body: "New message", tag: "kindrell", data: { conversation: null } }],
    [data('[1,2]'), { title: "Kindrell", body: "New message", tag: "kindrell", data: { conversation: null } }],
    [data('{"title":7,"body":{},"conversation":["x"]}'), { title: "Kindrell", body: "New message", tag: "kindrell", data: { conversation: null } }],
  ];
  for (const [payload, want] of cases) {
    const registration = fakeRegistration();
    const clients = fakeClients([windowClient("https://k.test/app/", { focused: false }), windowClient("https://k.test/app/", { focused: true, visibilityState: "hidden" })]);
    assert.equal(await sw.onPush(payload, { clients, registration }), true);
    assert.deepEqual(registration.shown, [{ ...want, renotify: true, icon: "/app/icon-192.png", badge: "/app/icon-192.png" }]);
  }
  const registration = fakeRegistration();
  const focused = fakeClients([windowClient("https://k.test/app/", { focused: true })]);
  assert.equal(await sw.onPush(data('{"title":"Bob"}'), { clients: focused, registration }), false);
  assert.deepEqual(registration.shown, []);
});

test("a notification click focuses the open app and names the conversation, or opens a new window", async () => {
  const notification = (conversation) => ({ closed: false, data: { conversation }, close() { this.closed = true; } });

  const app = windowClient("https://k.test/app/?x=1");
  const other = windowClient("https://k.test/rules");
  const clients = fakeClients([other, app]);
  const chat = notification("chat:42");
  await sw.onNotificationClick(chat, { clients });
  assert.equal(chat.closed, true);
  assert.equal(app.focusCalls, 1);
  assert.deepEqual(app.posted, [{ openIM: "chat:42" }]);
  assert.deepEqual(other.posted, []);

  const quiet = windowClient("https://k.test/app/");
  await sw.onNotificationClick(notification(null), { clients: fakeClients([quiet]) });
  assert.deepEqual([quiet.focusCalls, quiet.posted], [1, []]);

  for (const [conversation, url] of [["chat:42", "/app/?im=chat%3A42"], ["Bob Smith", "/app/?im=Bob%20Smith"], [null, "/app/"]]) {
    const none = fakeClients([windowClient("https://k.test/index.html")]);
    await sw.onNotificationClick(notification(conversation), { clients: none });
    assert.deepEqual(none.opened, [url]);
  }
});

test("only same-origin GETs under /app are the worker's; the network comes first, the cache when it fails", async () => {
  const origin = "https://k.test";
  const cases = [
    [{ method: "GET", url: "https://k.test/app/" }, true],
    [{ method: "GET", url: "https://k.test/app" }, true],
    [{ method: "GET", url: "https://k.test/app/format?v=2" }, true],
    [{ method: "POST", url: "https://k.test/app/" }, false],
    [{ method: "GET", url: "https://k.test/apple" }, false],
    [{ method: "GET", url: "https://k.test/ws" }, false],
    [{ method: "GET", url: "https://k.test/media/1" }, false],
    [{ method: "GET", url: "https://other.test/app/" }, false],
  ];
  for (const [request, want] of cases) assert.equal(sw.isAppRequest(request, origin), want, JSON.stringify(request));

  const stored = new Map();
  const caches = {
    open: async (name) => {
      assert.equal(name, "kindrell-app");
      return {
        put: async (request, response) => stored.set(request.url, response),
        match: async (request, options) => {
          assert.deepEqual(options, { ignoreSearch: true });
          const path = request.url.split("?")[0];
          return [...stored].find(([url]) => url.split("?")[0] === path)?.[1];
        },
      };
    },
  };
  const pending = [];
  const waitUntil = (p) => pending.push(p);
  const response = (status, body) => ({ ok: status >= 200 && status < 300, status, body, clone: () => response(status, body) });

  const good = await sw.answerFetch({ url: "https://k.test/app/format?v=1" }, { fetch: async () => response(200, "new"), caches, waitUntil });
  await Promise.all(pending);
  assert.equal(good.body, "new");
  assert.equal(stored.get("https://k.test/app/format?v=1").body, "new");

  const failed = await sw.answerFetch({ url: "https://k.test/app/format?v=9" }, { fetch: async () => response(500, "oops"), caches, waitUntil });
  assert.deepEqual([failed.status, failed.body], [500, "oops"]);
  assert.equal(stored.size, 1);

  const offline = { fetch: async () => { throw new TypeError("offline"); }, caches, waitUntil };
  assert.equal((await sw.answerFetch({ url: "https://k.test/app/format?v=2" }, offline)).body, "new");
  await assert.rejects(sw.answerFetch({ url: "https://k.test/app/other" }, offline), TypeError);
});

test("detect, the server's key and where a conversation leads", () => {
  const base = { serviceWorker: {}, pushManager: {}, notification: {} };
  assert.deepEqual(detect({ ...base, desktop: true }), { worker: false, supported: false, ios: false, installed: false });
  assert.deepEqual(detect({ ...base, desktop: false, pushManager: undefined }), { worker: true, supported: false, ios: false, installed: false });
  assert.equal(detect({ ...base, ua: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)" }).ios, true);
  assert.equal(detect({ ...base, platform: "MacIntel", touchPoints: 5 }).ios, true);
  assert.equal(detect({ ...base, platform: "MacIntel", touchPoints: 0 }).ios, false);
  assert.equal(detect({ ...base, navigatorStandalone: true }).installed, true);
  assert.equal(detect({ ...base, standaloneMedia: true }).installed, true);

  assert.deepEqual([...decodeKey("AQID_-8")], [1, 2, 3, 255, 239]);
  assert.deepEqual([...decodeKey("AQID_-8=")], [1, 2, 3, 255, 239]);
  for (const bad of ["", "a b", "AQ==ID", null, 7, "+/"]) assert.throws(() => decodeKey(bad), undefined, String(bad));

  const key = new Uint8Array([1, 2, 3]);
  assert.equal(sameKey(new Uint8Array([1, 2, 3]).buffer, key), true);
  assert.equal(sameKey(new Uint8Array([1, 2, 4]).buffer, key), false);
  assert.equal(sameKey(new Uint8Array([1, 2]).buffer, key), false);
  assert.equal(sameKey(null, key), false);

  assert.deepEqual(conversationTarget("chat:42"), { chat: "42" });
  assert.deepEqual(conversationTarget("Bob"), { im: "Bob" });
  assert.equal(conversationTarget("chat:"), null);
  assert.equal(conversationTarget(""), null);
});
