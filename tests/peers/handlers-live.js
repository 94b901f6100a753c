// The local Kindrell server's activities: what a member shares (`setActivity`, a send without a
// reply) is kept for the session, goes out in their presence to whoever sees them, and when it
// turns to being live, those who list them and take live alerts are sent `buddyLive`.
const FIELD_LIMIT = 100;
const URL_LIMIT = 2048;

const field = (value) => (typeof value === "string" && value.trim() ? value.slice(0, FIELD_LIMIT) : undefined);

// Only the record's own fields, each text of a sane length; a link only when it is a web address,
// since buddies' clients open it with a click.
export function relayActivity(given) {
  if (!given || typeof given !== "object" || Array.isArray(given)) return null;
  const kind = field(given.kind);
  const title = field(given.title);
  if (!kind || !title) return null;
  const activity = { kind, title };
  for (const name of ["detail", "source", "app"]) if (field(given[name])) activity[name] = field(given[name]);
  if (typeof given.url === "string" && given.url.length <= URL_LIMIT) {
    try {
      const url = new URL(given.url);
      if (url.protocol === "https:" || url.protocol === "http:") activity.url = url.href;
    } catch {
      // Not an address: left out.
    }
  }
  return activity;
}

const isLive = (activity) => activity?.kind === "live";

// Sets the account's activity, tells whoever sees it, and alerts buddies when it goes live.
export function setActivity(server, account, activity) {
  const before = account.activity ?? null;
  if (JSON.stringify(before) === JSON.stringify(activity)) return;
  account.activity = activity;
  server.announce(account);
  if (!isLive(activity) || isLive(before)) return;
  for (const client of server.clients) {
    const viewer = client.account;
    if (!viewer || viewer === account) continue;
    if (!viewer.buddies.some((name) => server.findAccount(name) === account)) continue;
    if (!(client.signOn?.capabilities ?? []).includes("liveAlerts")) continue;
    // Nobody is told of someone they cannot see online (a block, appearing offline).
    if (server.presenceFor(account, viewer).status === "offline") continue;
    server.send(client, { buddyLive: { name: account.name, activity } });
  }
}

// An activity lasts a session: it goes when the account's last connection does.
export function liveAfterClose(client, account) {
  if (!this.online(account)) account.activity = null;
}

export const LIVE_HANDLERS = {
  setActivity(client, body) {
    if (body.activity !== null && (typeof body.activity !== "object" || Array.isArray(body.activity))) return undefined;
    setActivity(this, client.account, relayActivity(body.activity));
    return undefined;
  },
};
