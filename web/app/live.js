// Live alerts: when a buddy starts streaming, a short-lived alert with a Watch button heads the
// buddy list, the door-open sound plays, and a notification shows when the app is not in front.
import { hooks, openLink, renderBuddyList, sounds } from "./app";
import { liveAlertText } from "./activity";
import { h } from "./dom";

export const ALERT_MS = 15 * 60 * 1000;
export const MAX_ALERTS = 3;

// Oldest first: {name, activity, timer}.
export const alerts = [];

export function liveAlertsOn() {
  try {
    return globalThis.localStorage.getItem("kindrell.liveAlerts") !== "off";
  } catch {
    return true;
  }
}

const same = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

function drop(alert) {
  clearTimeout(alert.timer);
  const at = alerts.indexOf(alert);
  if (at >= 0) alerts.splice(at, 1);
}

export function dismiss(alert) {
  drop(alert);
  renderBuddyList();
}

function inFront() {
  const doc = globalThis.document;
  return Boolean(doc && doc.visibilityState === "visible" && doc.hasFocus?.());
}

async function notifyInBrowser(title, body, name) {
  try {
    if (globalThis.Notification?.permission !== "granted") return;
    const registration = await globalThis.navigator?.serviceWorker?.getRegistration?.();
    if (!registration?.active) return;
    await registration.showNotification(title, { body, tag: `live:${String(name).toLowerCase()}`, icon: "/app/icon-192.png" });
  } catch {
    // a notification that cannot show is ignored
  }
}

export function buddyLive({ name, activity } = {}) {
  if (typeof name !== "string" || !name || !liveAlertsOn()) return;
  for (const old of alerts.filter((a) => same(a.name, name))) drop(old);
  const alert = { name, activity: activity && typeof activity === "object" ? activity : {} };
  alert.timer = setTimeout(() => dismiss(alert), ALERT_MS);
  alerts.push(alert);
  while (alerts.length > MAX_ALERTS) drop(alerts[0]);
  renderBuddyList();
  sounds.play?.doorOpen?.();
  if (inFront()) return;
  const { title, body } = liveAlertText(name, alert.activity);
  if (typeof hooks.notify === "function") hooks.notify(title, body, name);
  else notifyInBrowser(title, body, name);
}

// Someone else's address: through the paired app when the alert names one, else only http and
// https through the link warning.
function watch(alert) {
  const { url, app } = alert.activity;
  if (app && typeof hooks.openApp === "function") hooks.openApp(app, url);
  else openLink(String(url));
  dismiss(alert);
}

function alertElement(alert) {
  const { title, body } = liveAlertText(alert.name, alert.activity);
  return h(
    "div.live-alert",
    { role: "status" },
    h("div.text", {}, h("b", {}, title.replace(/^🔴 /u, "")), body ? h("div.note", {}, body) : null),
    alert.activity.url ? h("button.button", { type: "button", onclick: () => watch(alert) }, "Watch") : null,
    h("button.link", { type: "button", "aria-label": "Dismiss", onclick: () => dismiss(alert) }, "✕"),
  );
}

function alertsSection() {
  return alerts.length ? h("div.live-alerts", {}, alerts.map(alertElement)) : null;
}

function liveAlertsSetting() {
  const box = h("input", {
    type: "checkbox",
    checked: liveAlertsOn(),
    onchange: () => {
      try {
        globalThis.localStorage.setItem("kindrell.liveAlerts", box.checked ? "on" : "off");
      } catch {
        // ignored
      }
    },
  });
  return [
    h("hr.settings-rule"),
    h("h3", {}, "Buddies"),
    h("label.check", {}, box, " 🔴 Tell me when a buddy goes live"),
    h("p.fine", {}, "When a buddy starts streaming on a streaming app, it shows at the top of your buddy list with a Watch button."),
  ];
}

hooks.onMessage.push((frame) => {
  if (frame?.name === "buddyLive") buddyLive(frame.body);
});
hooks.onWelcome.push(() => {
  for (const alert of [...alerts]) drop(alert);
});
hooks.buddyListTop.unshift(alertsSection);
hooks.settingsSections.push(liveAlertsSetting);
