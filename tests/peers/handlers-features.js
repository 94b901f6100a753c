// The local Kindrell server's handlers for buddy groups, profiles, the member directory, Random
// Chat and custom statuses that clear themselves: name -> (client, body, id) -> reply or nothing,
// with the server as `this`. Refusals become `error` replies, as a real server's would.
import { Refusal } from "./kindrell-server.js";
import { BUDDY_HANDLERS } from "./handlers-buddies.js";
import { COUNTRY_CODES } from "../../web/app/countries.js";
import { iconURL, iconWaiting } from "./handlers-icons.js";

export const GROUP_NAME_LIMIT = 30;
export const ABOUT_LIMIT = 1024;
export const LOCATION_LIMIT = 64;
export const INTEREST_LIMIT = 40;
export const INTERESTS_MAX = 10;
export const SEARCH_PAGE = 50;
export const DEFAULT_GROUP = "Buddies";
const DAY_MS = 24 * 60 * 60 * 1000;
// A new member may choose how long the "new here" badge shows while it is under three weeks old.
export const BADGE_CHOICE_MS = 21 * DAY_MS;
export const FIRST_BADGE_DAYS = 14;

const lower = (name) => String(name ?? "").toLowerCase();
const same = (a, b) => lower(a) === lower(b);

const COUNTRIES = new Set(COUNTRY_CODES);

// The account's groups, made on first use: one group holding every buddy.
export function groupsOf(account) {
  if (!Array.isArray(account.groups)) account.groups = [{ name: DEFAULT_GROUP, members: [...account.buddies] }];
  return account.groups;
}

function profileOf(account) {
  account.profile ??= {
    about: "",
    location: "",
    country: "",
    interests: [],
    hideLastSeen: false,
    searchable: true,
    randomChat: false,
    hideFormerNames: false,
    messagesFrom: "everyone",
    requireAuthorization: false,
  };
  account.memberSince ??= Date.now();
  return account.profile;
}

// A member who signed up here starts with the badge showing for two weeks.
export function startBadge(account, now = Date.now()) {
  profileOf(account).newBadgeDays = FIRST_BADGE_DAYS;
  account.memberSince = now;
}

// Whether the "new here" badge shows for the account now.
export function isNewMember(account, now = Date.now()) {
  const days = account.profile?.newBadgeDays;
  return !!days && Number.isFinite(account.memberSince) && now < account.memberSince + days * DAY_MS;
}

const groupsFrame = (account) => ({
  buddyGroups: { list: groupsOf(account).map((g) => ({ name: g.name, members: [...g.members] })) },
});

// Every socket of the account hears its groups again.
export function pushGroups(server, account) {
  server.push(account.name, groupsFrame(account));
}

function pushBuddies(server, account) {
  server.push(account.name, { buddies: { list: server.buddyList(account) } });
}

function groupName(value) {
  const name = typeof value === "string" ? value.trim() : "";
  if (!name) throw new Refusal("badGroup", "A group needs a name.");
  if (name.length > GROUP_NAME_LIMIT) throw new Refusal("badGroup", `Group names are at most ${GROUP_NAME_LIMIT} characters.`);
  return name;
}

function findGroup(account, name) {
  const group = groupsOf(account).find((g) => same(g.name, name));
  if (!group) throw new Refusal("noSuchGroup", `You have no group called ${String(name ?? "")}.`);
  return group;
}

function isBuddyOf(server, account, other) {
  return account.buddies.some((name) => server.findAccount(name) === other);
}

// The profile record as `viewer` may see it.
export function profileRecord(server, account, viewer) {
  const p = profileOf(account);
  const own = viewer === account;
  // As the viewer's buddy list shows it: offline across a block and while appearing offline.
  const presence = viewer ? server.presenceFor(account, viewer) : server.presenceOf(account);
  const info = {
    name: account.name,
    number: account.number,
    avatar: account.avatar,
    status: presence.status,
    memberSince: account.memberSince,
    interests: [...p.interests],
  };
  const icon = iconURL(server, account);
  if (icon) info.icon = icon;
  if (own && iconWaiting(server, account)) info.iconPending = true;
  if (isNewMember(account)) info.newMember = true;
  if (presence.awayMessage && info.status === "away") info.awayMessage = presence.awayMessage;
  if (account.lastSeen && (own || !p.hideLastSeen) && info.status === "offline") info.lastSeen = account.lastSeen;
  if (p.location) info.location = p.location;
  if (p.country) info.country = p.country;
  if (p.about) info.about = p.about;
  if (p.page) info.page = p.page;
  const former = Array.isArray(account.formerNames) ? account.formerNames : [];
  if (former.length && (own || !p.hideFormerNames || isBuddyOf(server, viewer, account))) info.formerNames = former;
  if (own) {
    for (const field of ["hideLastSeen", "searchable", "randomChat", "hideFormerNames", "messagesFrom", "requireAuthorization"]) {
      info[field] = p[field];
    }
    if (p.newBadgeDays && Date.now() - account.memberSince < BADGE_CHOICE_MS) info.newBadgeDays = p.newBadgeDays;
  }
  return info;
}

function limited(value, limit, what) {
  if (typeof value !== "string") throw new Refusal("badProfile", `${what} must be text.`);
  if (value.length > limit) throw new Refusal("tooLong", `${what} can be at most ${limit} characters.`);
  return value;
}

function flagField(body, field) {
  if (typeof body[field] !== "boolean") throw new Refusal("badProfile", `"${field}" is true or false.`);
  return body[field];
}

// Only the fields given change; a caller that sends two fields never resets the rest.
function mergeProfile(profile, body) {
  const next = { ...profile };
  if ("about" in body) next.about = limited(body.about, ABOUT_LIMIT, "About me");
  if ("location" in body) next.location = limited(body.location, LOCATION_LIMIT, "Location").trim();
  if ("country" in body) {
    const code = typeof body.country === "string" ? body.country.trim().toUpperCase() : null;
    if (code === null || (code !== "" && !COUNTRIES.has(code))) throw new Refusal("badCountry", "That isn't a country we know.");
    next.country = code;
  }
  if ("interests" in body) {
    if (!Array.isArray(body.interests) || body.interests.some((i) => typeof i !== "string")) {
      throw new Refusal("badProfile", "Interests are a list of texts.");
    }
    const interests = body.interests.map((i) => i.trim()).filter(Boolean);
    if (interests.length > INTERESTS_MAX) throw new Refusal("tooMany", `Up to ${INTERESTS_MAX} interests, please.`);
    for (const interest of interests) limited(interest, INTEREST_LIMIT, "An interest");
    next.interests = interests;
  }
  for (const field of ["hideLastSeen", "searchable", "randomChat", "hideFormerNames", "requireAuthorization"]) {
    if (field in body) next[field] = flagField(body, field);
  }
  if ("messagesFrom" in body) {
    if (body.messagesFrom !== "everyone" && body.messagesFrom !== "buddies") {
      throw new Refusal("badProfile", `"messagesFrom" is "everyone" or "buddies".`);
    }
    next.messagesFrom = body.messagesFrom;
  }
  if ("newBadgeDays" in body) {
    if (![7, 14, 21].includes(body.newBadgeDays)) throw new Refusal("badProfile", "The badge shows for 7, 14 or 21 days.");
    next.newBadgeDays = body.newBadgeDays;
  }
  return next;
}

function searchResult(server, account) {
  const p = profileOf(account);
  const presence = server.presenceOf(account);
  const result = {
    name: account.name,
    number: account.number,
    avatar: account.avatar,
    status: account.invisible ? "offline" : presence.status,
    interests: [...p.interests],
  };
  if (isNewMember(account)) result.newMember = true;
  if (p.location) result.location = p.location;
  if (p.country) result.country = p.country;
  return result;
}

function matches(account, words) {
  if (!words) return true;
  const p = profileOf(account);
  return [account.name, p.location, ...p.interests].some((field) => lower(field).includes(words));
}

const clearTimers = new WeakMap(); // account -> the timer that clears its custom status

export const FEATURE_HANDLERS = {
  // Adds to the chosen group (or the first) and tells every device.
  addBuddy(client, body) {
    const account = client.account;
    const buddy = this.findAccount(body.name);
    if (!buddy) throw new Refusal("noSuchMember", `There's nobody called ${String(body.name ?? "")}.`);
    if (buddy === account) throw new Refusal("isYou", "That's you!");
    const groups = groupsOf(account);
    const group = body.group != null ? groups.find((g) => same(g.name, body.group)) ?? groups[0] : groups[0];
    if (!isBuddyOf(this, account, buddy)) {
      account.buddies.push(buddy.name);
      if (group && !group.members.some((m) => same(m, buddy.name))) group.members.push(buddy.name);
    }
    pushBuddies(this, account);
    pushGroups(this, account);
  },

  moveBuddy(client, body) {
    const account = client.account;
    const to = findGroup(account, body.group);
    const name = typeof body.name === "string" ? body.name : "";
    const listed = account.buddies.find((n) => same(n, name));
    if (!listed) throw new Refusal("notABuddy", `${name} isn't on your buddy list.`);
    for (const group of groupsOf(account)) group.members = group.members.filter((m) => !same(m, name));
    to.members.push(listed);
    pushGroups(this, account);
    return { ok: {} };
  },

  reorderGroups(client, body) {
    const account = client.account;
    const groups = groupsOf(account);
    const names = Array.isArray(body.names) ? body.names : [];
    const ordered = names.map((name) => groups.find((g) => same(g.name, name)));
    const distinct = new Set(ordered);
    if (ordered.includes(undefined) || distinct.size !== groups.length || ordered.length !== groups.length) {
      throw new Refusal("badOrder", "Name every group once to reorder them.");
    }
    account.groups = ordered;
    pushGroups(this, account);
    return { ok: {} };
  },

  renameGroup(client, body) {
    const account = client.account;
    const group = findGroup(account, body.name);
    const to = groupName(body.to);
    if (groupsOf(account).some((g) => g !== group && same(g.name, to))) {
      throw new Refusal("groupExists", `You already have a group called ${to}.`);
    }
    group.name = to;
    pushGroups(this, account);
    return { ok: {} };
  },

  addGroup(client, body) {
    const account = client.account;
    const name = groupName(body.name);
    if (groupsOf(account).some((g) => same(g.name, name))) throw new Refusal("groupExists", `You already have a group called ${name}.`);
    groupsOf(account).push({ name, members: [] });
    pushGroups(this, account);
    return { ok: {} };
  },

  removeGroup(client, body) {
    const account = client.account;
    const group = findGroup(account, body.name);
    if (group.members.length) throw new Refusal("groupNotEmpty", "Move everyone out of the group first.");
    if (groupsOf(account).length <= 1) throw new Refusal("lastGroup", "You need at least one group.");
    account.groups = groupsOf(account).filter((g) => g !== group);
    pushGroups(this, account);
    return { ok: {} };
  },

  removeBuddy(client, body) {
    const reply = BUDDY_HANDLERS.removeBuddy.call(this, client, body);
    pushGroups(this, client.account);
    return reply;
  },

  getProfile(client, body) {
    const account = this.findAccount(body.name);
    if (!account) throw new Refusal("noSuchMember", `There's nobody called ${String(body.name ?? "")}.`);
    return { profile: { info: profileRecord(this, account, client.account) } };
  },

  setProfile(client, body) {
    const account = client.account;
    const choosable = profileOf(account).newBadgeDays && Date.now() - account.memberSince < BADGE_CHOICE_MS;
    if ("newBadgeDays" in body && !choosable) throw new Refusal("badProfile", "The new-member badge can only be chosen in your first three weeks.");
    account.profile = mergeProfile(profileOf(account), body);
    return { profile: { info: profileRecord(this, account, account) } };
  },

  // Members who list themselves, matched by name, location or interest; at most a page of them.
  searchMembers(client, body) {
    const words = typeof body.text === "string" ? body.text.trim().toLowerCase() : "";
    const country = typeof body.country === "string" && body.country ? body.country.toUpperCase() : null;
    const found = [...this.accounts.values()].filter((account) => {
      if (account === client.account || profileOf(account).searchable === false) return false;
      if (body.onlineOnly === true && (!this.online(account) || account.invisible)) return false;
      if (country && profileOf(account).country !== country) return false;
      return matches(account, words);
    });
    return {
      searchResults: {
        list: found.slice(0, SEARCH_PAGE).map((account) => searchResult(this, account)),
        more: found.length > SEARCH_PAGE,
      },
    };
  },

  randomPartner(client, body) {
    const wanted = typeof body.interest === "string" ? body.interest.trim().toLowerCase() : "";
    const partners = [...this.accounts.values()].filter(
      (account) =>
        account !== client.account &&
        this.online(account) &&
        !account.invisible &&
        profileOf(account).randomChat === true &&
        profileOf(account).messagesFrom !== "buddies" &&
        (!wanted || profileOf(account).interests.some((i) => lower(i) === wanted)),
    );
    if (!partners.length) throw new Refusal("nobody", "Nobody's up for Random Chat right now. Try again in a bit.");
    const partner = partners[Math.floor(Math.random() * partners.length)];
    return { partner: { member: { name: partner.name, interests: [...profileOf(partner).interests] } } };
  },

  // A status with a clear time is cleared by the server when the time comes.
  setCustomStatus(client, body) {
    const reply = BUDDY_HANDLERS.setCustomStatus.call(this, client, body);
    const account = client.account;
    clearTimeout(clearTimers.get(account));
    clearTimers.delete(account);
    const until = account.custom?.until;
    if (until) {
      const timer = setTimeout(() => {
        if (account.custom?.until !== until) return;
        account.custom = null;
        this.push(account.name, { customStatus: { status: null } });
        this.announce(account);
      }, Math.max(0, until - Date.now()));
      timer.unref?.();
      clearTimers.set(account, timer);
    }
    return reply;
  },
};

// After each welcome: the account's groups follow its buddy list.
export function featuresAfterWelcome(client, account) {
  profileOf(account);
  this.send(client, groupsFrame(account));
}
