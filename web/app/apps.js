// Paired apps: a toolbar button for each, opening one already signed in with a one-time ticket,
// and the Join, Watch and Open of buddies' activities and of chat lines.
import { connection, hooks, openLink, showBanner, state } from "./app";
import { activityAction } from "./activity";
import { appTarget, findApp, ticketLink } from "./apps-logic";

const plainly = (address) => {
  if (address) openLink(String(address));
};

// Opens an app signed in as you. The ticket goes only to the app's own origin: any other
// address, even one that names the app, opens as a plain link after the link warning (and only
// for http and https), without a ticket ever being asked for.
export async function openApp(appId, url) {
  if (appId === "kindrell") {
    if (typeof hooks.kindrellLink === "function") hooks.kindrellLink(url);
    return;
  }
  const app = findApp(state.me?.apps, appId);
  if (!app) {
    plainly(url);
    return;
  }
  const { address, signed } = appTarget(app, url);
  if (!signed) {
    plainly(address);
    return;
  }
  // Opened now, while the click is being handled: browsers block tabs opened later.
  let tab = null;
  try {
    tab = globalThis.open("", "_blank") ?? null;
  } catch {
    tab = null;
  }
  try {
    let reply;
    try {
      reply = await connection.request({ getTicket: { app: app.id } });
    } catch {
      throw new Error("");
    }
    const token = reply.name === "ticket" ? reply.body?.token : null;
    if (typeof token !== "string" || !token) {
      throw new Error(reply.body?.message || `Couldn't sign you in to ${app.name}.`);
    }
    const link = ticketLink(address, token);
    if (tab) {
      try {
        tab.opener = null;
      } catch {
        // Some tabs keep their opener: the link goes there all the same.
      }
      tab.location.href = link;
    } else {
      globalThis.location.href = link;
    }
  } catch (error) {
    try {
      tab?.close();
    } catch {
      // Already gone.
    }
    showBanner(error?.message || `Couldn't open ${app.name}.`);
  }
}

hooks.openApp = openApp;

hooks.toolbar.push(() =>
  (Array.isArray(state.me?.apps) ? state.me.apps : [])
    .filter((app) => findApp([app], app?.id))
    .map((app) => ({
      icon: app.emoji || "🎲",
      label: app.label || app.name,
      action: () => openApp(app.id, app.url),
    })),
);

hooks.buddyMenu.push((presence) => {
  const activity = presence?.activity;
  if (!presence || presence.status === "offline" || !activity?.url) return [];
  return [
    {
      label: `${activityAction(activity)} ${activity.title ?? ""}`.trim(),
      action: () => (activity.app ? openApp(activity.app, activity.url) : plainly(activity.url)),
    },
  ];
});
