// Web push, in a browser only: subscribes this browser so IMs and buzzes reach it while the app is
// closed or in the background, tells the server whether the page is in the background, opens the
// conversation a tapped notification names, and offers notifications once. Inside the desktop app
// it registers no service worker and so stays idle: the program shows its own notifications.
import { connection, hooks, openIM, showBanner, openModal, closeModal } from "./app";
import { desktopApp } from "./connection";
import { h } from "./dom";
import { detect, decodeKey, sameKey, conversationTarget } from "./push-logic";

const CANT_PUSH = "This server can't send notifications.";
const BLOCKED = "Notifications are blocked for Kindrell. Allow them in your browser's (or phone's) settings, then try again.";
const NEED_OK = "Kindrell needs your OK to show notifications.";
const GENERIC = "Couldn't turn on notifications.";

// A failure whose text is meant for the person; any other failure shows the generic text.
class PushFailure extends Error {}
const shownText = (failure) => (failure instanceof PushFailure && failure.message) || GENERIC;

const nav = typeof navigator === "undefined" ? null : navigator;
const win = typeof window === "undefined" ? null : window;

export const facts = detect({
  desktop: desktopApp,
  serviceWorker: nav?.serviceWorker,
  pushManager: win?.PushManager,
  notification: win?.Notification,
  ua: nav?.userAgent,
  platform: nav?.platform,
  touchPoints: nav?.maxTouchPoints,
  standaloneMedia: (() => {
    try {
      return win?.matchMedia?.("(display-mode: standalone)").matches;
    } catch {
      return false;
    }
  })(),
  navigatorStandalone: nav?.standalone,
});

// The conversation a tapped notification opened the app for; kept for every welcome.
export const openOnSignOn = (() => {
  if (!win) return null;
  const im = new URLSearchParams(win.location.search).get("im");
  if (im !== null) win.history.replaceState(null, "", win.location.pathname);
  return im;
})();

let registration = null;
let registering = null;
let serverSupports = false;

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// False when storage fails.
function store(key, value) {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function wanted() {
  try {
    return localStorage.getItem("kindrell.push") === "on" && win?.Notification?.permission === "granted";
  } catch {
    return false;
  }
}

const signedOn = () => connection.state === "signedOn";

export function openConversation(name) {
  const target = conversationTarget(name);
  if (!target) return;
  if (target.chat !== undefined) hooks.openGroupChat?.(target.chat);
  else openIM(target.im, true);
}

// The worker's registration; a registration that failed fails here, never waits for ever.
async function workerRegistration() {
  const found = registration ?? (await registering);
  if (!found) throw new PushFailure(GENERIC);
  return found;
}

export async function subscribe() {
  const reply = await connection.request({ getPushKey: {} });
  if (reply.name !== "pushKey") throw new PushFailure(CANT_PUSH);
  let key;
  try {
    key = decodeKey(reply.body.key);
  } catch {
    throw new PushFailure(CANT_PUSH);
  }
  const { pushManager } = await workerRegistration();
  let subscription = await pushManager.getSubscription();
  // A subscription for another server's key does not work here.
  if (subscription && !sameKey(subscription.options?.applicationServerKey, key)) {
    await subscription.unsubscribe().catch(() => {});
    subscription = null;
  }
  subscription ??= await pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key });
  const { endpoint, keys } = subscription.toJSON();
  const added = await connection.request({ addPushSubscription: { endpoint, p256dh: keys?.p256dh, auth: keys?.auth } });
  if (added.name === "error") throw new PushFailure(added.body?.message || GENERIC);
}

export async function turnOn() {
  const permission = await win.Notification.requestPermission();
  if (permission !== "granted") throw new PushFailure(permission === "denied" ? BLOCKED : NEED_OK);
  await subscribe();
  store("kindrell.push", "on");
  reportVisibility();
}

export async function turnOff() {
  store("kindrell.push", "off");
  try {
    const subscription = await (await workerRegistration()).pushManager.getSubscription();
    if (subscription) {
      connection.send({ removePushSubscription: { endpoint: subscription.endpoint } });
      await subscription.unsubscribe();
    }
  } catch {
    // Turning off goes on whatever the browser says.
  }
  connection.send({ setBackground: { background: false } });
}

export function reportVisibility(leaving = false) {
  if (!serverSupports || !wanted() || !signedOn()) return;
  connection.send({ setBackground: { background: leaving || document.hidden } });
}

function offerNotifications() {
  let dialog = null;
  const body = [
    h("p", {}, "Kindrell can let you know when an IM or buzz comes in while it's closed or in the background."),
    h("p.fine", {}, "You can change this any time in Settings."),
  ];
  dialog = openModal("Get notified of IMs?", body, [
    { label: "Not Now", action: () => closeModal(dialog) },
    {
      label: "Turn On",
      primary: true,
      action: () => {
        closeModal(dialog);
        turnOn().catch((failure) => showBanner(shownText(failure), "error"));
      },
    },
  ]);
}

// Once per device: a key already set, or a storage that fails, means it is not shown.
function once(key, show) {
  if (stored(key) !== null || !store(key, "1")) return;
  show();
}

function suggest() {
  if (!facts.worker) return;
  if (facts.installed && facts.supported && win.Notification.permission === "default" && !wanted()) {
    once("kindrell.pushOffered", offerNotifications);
  } else if (facts.ios && !facts.installed) {
    once("kindrell.homeScreenTip", () =>
      showBanner("Tip: add Kindrell to your Home Screen (Share, then Add to Home Screen) for an app icon and IM notifications.", "info"),
    );
  }
}

function welcomed(welcome) {
  const capabilities = Array.isArray(welcome?.capabilities) ? welcome.capabilities : [];
  serverSupports = capabilities.includes("push");
  if (serverSupports && facts.supported && wanted()) {
    subscribe()
      .then(() => reportVisibility())
      .catch(() => {});
  }
  if (openOnSignOn) openConversation(openOnSignOn);
  if (serverSupports && !welcome.reconnected) suggest();
}

// IMs pushed while the server took the page for in the background are also kept as offline
// messages; acknowledging them keeps them from coming again at the next sign-on.
function acknowledge(frame) {
  if (frame.name !== "im" || frame.re !== null || !facts.supported || !wanted()) return;
  const { id, autoResponse } = frame.body ?? {};
  if (id == null || autoResponse) return;
  connection.send({ ackOffline: { ids: [id] } });
}

function settingsEntry() {
  const ipadNote = facts.ios && !facts.installed;
  if (!facts.supported) {
    return ipadNote
      ? [h("p.fine", {}, "🔔 To get IM notifications on your iPhone or iPad: tap Share, then Add to Home Screen, and open Kindrell from there."), h("hr.settings-rule")]
      : [];
  }
  const box = h("input", { type: "checkbox", checked: wanted() });
  box.addEventListener("change", async () => {
    box.disabled = true;
    try {
      if (box.checked) await turnOn();
      else await turnOff();
    } catch (failure) {
      box.checked = false;
      store("kindrell.push", "off");
      showBanner(shownText(failure), "error");
    } finally {
      box.disabled = false;
    }
  });
  const note = ipadNote
    ? "On iPhone and iPad, add Kindrell to your Home Screen first (Share → Add to Home Screen) and turn this on there."
    : "Get a notification when an IM comes in while Kindrell is closed or in the background.";
  return [h("label.check", {}, box, " 🔔 Notifications on this device"), h("p.fine", {}, note), h("hr.settings-rule")];
}

if (facts.worker) {
  registering = nav.serviceWorker
    .register("/app/sw", { scope: "/app/", type: "module" })
    .then((found) => (registration = found))
    .catch(() => null);
  nav.serviceWorker.addEventListener("message", (event) => {
    const name = event.data?.openIM;
    if (typeof name === "string" && signedOn()) openConversation(name);
  });
  hooks.settingsTop.push(settingsEntry);
  document.addEventListener("visibilitychange", () => reportVisibility());
  win.addEventListener("pagehide", () => reportVisibility(true));
}
connection.addEventListener("welcome", (event) => welcomed(event.detail));
hooks.onMessage.push(acknowledge);
