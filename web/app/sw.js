// The service worker, in a browser only: it keeps the last good copy of the app's files for when
// the network is out, shows push notifications while the app is closed or in the background, and
// opens the right conversation when one is clicked. Each handler is a small function given what
// it works with (`clients`, `registration`, `caches`, `fetch`), so it runs in Node as well.

export const CACHE = "kindrell-app";
export const ICON = "/app/icon-192.png";

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const text = (value) => (typeof value === "string" && value !== "" ? value : null);

// Whether the worker answers this request: GETs of its own origin under "/app" only. The socket,
// media and everything else go to the network untouched.
export function isAppRequest(request, origin) {
  if (request.method !== "GET") return false;
  let url;
  try {
    url = new URL(request.url);
  } catch {
    return false;
  }
  return url.origin === origin && (url.pathname === "/app" || url.pathname.startsWith("/app/"));
}

// Network first: the network's answer stands, and a success is copied into the cache. Only when
// the network fails is the cached copy (matched without the query) the answer.
export async function answerFetch(request, { fetch, caches, waitUntil = () => {} }) {
  let response;
  try {
    response = await fetch(request);
  } catch (failure) {
    const copy = await caches
      .open(CACHE)
      .then((cache) => cache.match(request, { ignoreSearch: true }))
      .catch(() => undefined);
    if (copy) return copy;
    throw failure;
  }
  if (response.ok) {
    const copy = response.clone();
    waitUntil(
      caches
        .open(CACHE)
        .then((cache) => cache.put(request, copy))
        .catch(() => {}),
    );
  }
  return response;
}

// The push payload as a record: an unreadable or missing one counts as empty.
export function readPayload(data) {
  try {
    const payload = data ? data.json() : null;
    return isRecord(payload) ? payload : {};
  } catch {
    return {};
  }
}

export function notificationFor(payload) {
  return {
    title: text(payload.title) ?? "Kindrell",
    options: {
      body: text(payload.body) ?? "New message",
      tag: text(payload.tag) ?? "kindrell",
      renotify: true,
      icon: ICON,
      badge: ICON,
      data: { conversation: text(payload.conversation) },
    },
  };
}

const appWindows = (clients) => clients.matchAll({ type: "window", includeUncontrolled: true });

// Nothing is shown while a window of the app is focused and visible: the page shows the message.
export async function onPush(data, { clients, registration }) {
  const payload = readPayload(data);
  const windows = await appWindows(clients);
  if (windows.some((w) => w.focused && w.visibilityState === "visible")) return false;
  const { title, options } = notificationFor(payload);
  await registration.showNotification(title, options);
  return true;
}

// Focuses an open app window and tells it which conversation to open, or opens a new one there.
export async function onNotificationClick(notification, { clients }) {
  notification.close();
  const conversation = text(notification.data?.conversation);
  const windows = await appWindows(clients);
  const app = windows.find((w) => {
    try {
      return new URL(w.url).pathname.startsWith("/app/");
    } catch {
      return false;
    }
  });
  if (app) {
    await Promise.resolve(app.focus?.()).catch(() => {});
    if (conversation) app.postMessage({ openIM: conversation });
    return app;
  }
  return clients.openWindow(conversation ? `/app/?im=${encodeURIComponent(conversation)}` : "/app/");
}

// Wired only when this runs as the service worker.
const scope = globalThis;
if (typeof scope.ServiceWorkerGlobalScope === "function" && scope instanceof scope.ServiceWorkerGlobalScope) {
  scope.addEventListener("install", (event) => event.waitUntil(scope.skipWaiting()));
  scope.addEventListener("activate", (event) => event.waitUntil(scope.clients.claim()));
  scope.addEventListener("fetch", (event) => {
    if (!isAppRequest(event.request, scope.location.origin)) return;
    event.respondWith(
      answerFetch(event.request, { fetch: (r) => scope.fetch(r), caches: scope.caches, waitUntil: (p) => event.waitUntil(p) }),
    );
  });
  scope.addEventListener("push", (event) => {
    event.waitUntil(onPush(event.data, { clients: scope.clients, registration: scope.registration }));
  });
  scope.addEventListener("notificationclick", (event) => {
    event.waitUntil(onNotificationClick(event.notification, { clients: scope.clients }));
  });
}
