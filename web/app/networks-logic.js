// The rules of the AIM accounts that need no page and no host: retry timing, which status an
// account shows, conversation keys, the client version, icon pictures, and the words the views
// use. Pure, so they are tested in Node.
import { DEFAULT_PORT, DEFAULT_TOC_PORT, NINA_HOST, md5, normalize } from "./oscar";
import { decodableHeader, pictureHeader } from "./picture-header";

export const ID_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
export const ICON_CACHE_LIMIT = 200;
// A sign-on that has not finished by then is given up and tried again later.
export const SIGN_ON_DEADLINE = 60000;
export const KEEP_ALIVE = 60000;
// How long an IM that has gone to the server, or a Get Info, waits for its answer.
export const IM_DEADLINE = 30000;
export const INFO_DEADLINE = 20000;

export function randomID(random = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  return Array.from(random(6), (b) => ID_LETTERS[b % 36]).join("");
}

// 15 s, 30 s, 60 s, 120 s, 240 s, then 300 s for every later failure.
export function retryDelay(attempt) {
  return Math.min(300, 15 * 2 ** Math.min(attempt, 5)) * 1000;
}

export const convoKey = (id, name) => `aim:${id}:${normalize(name)}`;

// "aim:{id}:{buddy key}" → {id, key}, or null.
export function parseKey(key) {
  const m = /^aim:([a-z0-9]+):(.*)$/.exec(String(key));
  return m ? { id: m[1], key: m[2] } : null;
}

export const isNina = (host) => String(host ?? "").toLowerCase() === NINA_HOST.toLowerCase();
export const serviceName = (host) => (isNina(host) ? "NINA" : String(host ?? ""));
export const defaultPort = (protocol) => (protocol === "toc" ? DEFAULT_TOC_PORT : DEFAULT_PORT);
export const protocolOf = (saved) => (saved?.protocol === "toc" ? "toc" : "oscar");
// The buddy list an account's edits are made on: its screen name on its server, over its
// protocol. Another port on the same host may be another server, so it names another list.
export const listOwner = (saved) =>
  [
    protocolOf(saved),
    String(saved?.host ?? "").trim().toLowerCase(),
    Number(saved?.port ?? defaultPort(protocolOf(saved))),
    normalize(saved?.screenName ?? ""),
  ].join(" ");

// Where an account's kept buddy-list edits go when its record changes from `old` to `record`
// (`pending`: the edits still owed to the old record's list). The edits for the list the record
// names are `unsentEdits`; those made on lists it named before wait in `editsElsewhere`, each
// with the screen name, server, port and protocol of its list, never sent to another and never
// dropped: they become `unsentEdits` again once the record names their list. Answers the fields
// to set on `record` (absent: none).
export function movedEdits(old, record, pending) {
  const lists = (Array.isArray(old.editsElsewhere) ? old.editsElsewhere : []).filter((e) => e && Array.isArray(e.edits) && e.edits.length > 0);
  const owner = listOwner(record);
  if (listOwner(old) === owner) return { unsentEdits: pending.length > 0 ? pending : undefined, editsElsewhere: lists.length > 0 ? lists : undefined };
  const from = listOwner(old);
  const earlier = lists.find((e) => listOwner(e) === from)?.edits ?? [];
  const kept = lists.filter((e) => listOwner(e) !== from && listOwner(e) !== owner);
  const left = [...earlier, ...pending];
  if (left.length > 0) kept.push({ screenName: old.screenName, host: old.host, port: old.port, protocol: protocolOf(old), edits: left });
  const back = lists.find((e) => listOwner(e) === owner)?.edits ?? [];
  return { unsentEdits: back.length > 0 ? back : undefined, editsElsewhere: kept.length > 0 ? kept : undefined };
}

// What the account's settings say of the edits waiting for lists it named before: a line each.
export function editsElsewhereText(saved) {
  return (Array.isArray(saved?.editsElsewhere) ? saved.editsElsewhere : [])
    .filter((e) => e && Array.isArray(e.edits) && e.edits.length > 0)
    .map((e) => {
      const n = e.edits.length;
      const toc = protocolOf(e) === "toc" ? " over TOC" : "";
      return `${n} buddy-list change${n === 1 ? "" : "s"} kept for ${e.screenName} on ${serviceName(e.host)}, port ${e.port}${toc}: they go once this account is on that list again.`;
    });
}

// The first run of three dot-separated numbers in the client name; missing parts are 0.
export function clientVersion(name) {
  const m = /(\d+)(?:\.(\d+))?(?:\.(\d+))?/.exec(String(name ?? ""));
  return {
    major: m ? Number(m[1]) : 0,
    minor: m?.[2] ? Number(m[2]) : 0,
    point: m?.[3] ? Number(m[3]) : 0,
  };
}

// What a network shows of you: {away, invisible}.
export function effective(saved, product) {
  switch (saved?.status) {
    case "available":
      return { away: null, invisible: false };
    case "away":
      return { away: saved.away?.trim() ? saved.away : "Away", invisible: false };
    case "invisible":
      return { away: null, invisible: true };
    default:
      return {
        away: product.invisible ? null : (product.awayMessage ?? null),
        invisible: Boolean(product.invisible),
      };
  }
}

// The picture kinds a buddy icon may be shown as; anything else is not shown.
export function iconType(data) {
  const b = data;
  if (b.length >= 2 && b[0] === 0x47 && b[1] === 0x49) return "image/gif";
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xd8) return "image/jpeg";
  if (b.length >= 2 && b[0] === 0x89 && b[1] === 0x50) return "image/png";
  if (b.length >= 2 && b[0] === 0x42 && b[1] === 0x4d) return "image/bmp";
  return null;
}

export function hexOf(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(text);
}

// A downloaded icon as a data: URL for the cache, or null when it is not the picture its hash
// names (the cache is shared by every account and kept across runs, so a server must not be
// able to put a picture under another picture's hash), not a picture at all, or one whose header
// claims more than the page may decode.
export function iconURL(hash, data) {
  const bytes = Uint8Array.from(data);
  if (hexOf(md5(bytes)) !== hexOf(hash)) return null;
  const type = iconType(bytes);
  if (type === null || !decodableHeader(pictureHeader(bytes))) return null;
  return `data:${type};base64,${base64(bytes)}`;
}

// Adds to the cache (a Map, oldest first) as the newest entry, dropping the oldest past the limit.
export function remember(cache, hex, url, limit = ICON_CACHE_LIMIT) {
  cache.delete(hex);
  cache.set(hex, url);
  while (cache.size > limit) cache.delete(cache.keys().next().value);
}

// The account records as stored; an unreadable value gives none (and is kept aside by the caller).
export function readAccounts(text) {
  if (text == null) return [];
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.filter((r) => r && typeof r.id === "string" && typeof r.screenName === "string") : [];
  } catch {
    return null;
  }
}

export function idleShort(since, now = Date.now()) {
  const minutes = Math.max(0, Math.floor((now - since) / 60000));
  if (minutes === 0) return "";
  if (minutes < 60) return `${minutes}m`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

export function rowStatus(buddy) {
  if (!buddy.online) return "offline";
  if (buddy.away) return "away";
  if (buddy.idleSince != null) return "idle";
  return "online";
}

// The light of an account in the connection bar.
export function look(account) {
  if (account.state === "online") return account.invisible ? "invisible" : account.away ? "away" : "online";
  if (account.state === "connecting" || (account.state === "failed" && account.retryAt != null)) return "connecting";
  if (account.state === "failed") return "failed";
  return "offline";
}

export function stateText(account, at = (ms) => new Date(ms).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" })) {
  const following = !account.saved.status || account.saved.status === "kindrell";
  if (account.state === "online") {
    const base = account.invisible ? "Invisible" : account.away ? `Away: ${account.away}` : "Available";
    return following ? `${base} (as on Kindrell)` : base;
  }
  if (account.state === "failed") {
    return account.retryAt != null ? `${account.status} Trying again at ${at(account.retryAt)}.` : account.status;
  }
  if (account.state === "connecting") return account.status;
  return "Signed off";
}

// The IM pane's status line for a buddy.
export function buddyStatusText(account, buddy, service, now = Date.now()) {
  if (!account || account.state !== "online") return `You're signed off ${service ?? "AIM"}`;
  if (!buddy) return "Not on your buddy list";
  if (!buddy.online) {
    return account.saved.protocol === "toc" ? "Offline" : "Offline · messages will be delivered when they sign on";
  }
  if (buddy.away) return buddy.awayMessage ? `Away: ${buddy.awayMessage}` : "Away";
  if (buddy.idleSince != null) {
    const idle = idleShort(buddy.idleSince, now);
    return idle ? `Idle for ${idle}` : "Idle";
  }
  if (buddy.mobile) return "Online, on their phone";
  return "Online";
}

// Every group name of the buddy list: the product's groups (or "Buddies"), then each account's,
// each name once ignoring case, the first spelling kept.
export function groupNames(productGroups, accountGroups) {
  const names = [];
  const seen = new Set();
  const add = (name) => {
    const lower = String(name).toLowerCase();
    if (seen.has(lower)) return;
    seen.add(lower);
    names.push(name);
  };
  for (const g of productGroups.length ? productGroups : [{ name: "Buddies" }]) add(g.name);
  for (const groups of accountGroups) for (const g of groups) add(g.name);
  return names;
}

// One account's part of the merged buddy list: groups with their online rows, and the offline.
export function mergedEntry(session, makeRow) {
  const groups = session.groups.map((g) => {
    const members = g.buddies.map((name) => session.buddies.get(normalize(name))).filter(Boolean);
    return {
      name: g.name,
      total: members.length,
      rows: members.filter((b) => b.online).map((b) => ({ name: b.name, el: makeRow(b) })),
    };
  });
  const offline = [...session.buddies.values()].filter((b) => !b.online).map((b) => ({ name: b.name, el: makeRow(b) }));
  return { groups, offline };
}
