// Pure rules of the newcomers' welcome: picking interests, ranking the people who share them, and
// reading the program's own "kindrell://" links.

export const MAXIMUM_INTERESTS = 10;
export const INTEREST_LIMIT = 32;
export const PEOPLE_SHOWN = 5;
// What a link names (a room, a screen name) is never longer than this; a longer one is ignored
// rather than sent to the server.
export const LINK_NAME_LIMIT = 64;

const lower = (text) => String(text ?? "").toLowerCase();

// The chips: the suggestions in their order, then every pick that is not a suggestion.
export function chipList(suggestions, picked) {
  const list = [...suggestions];
  for (const interest of picked) if (!suggestions.includes(interest)) list.push(interest);
  return list;
}

// A click on a chip: unpicks a picked one, picks another while fewer than the most are picked.
export function toggled(picked, interest) {
  if (picked.includes(interest)) return picked.filter((p) => p !== interest);
  if (picked.length >= MAXIMUM_INTERESTS) return picked;
  return [...picked, interest];
}

// An interest typed in: trimmed and cut; null when it adds nothing (empty, already picked in any
// case, or the most already picked).
export function typedInterest(picked, text) {
  let interest = String(text ?? "").trim().slice(0, INTEREST_LIMIT);
  // The cut never splits a surrogate pair.
  if (/[\uD800-\uDBFF]$/.test(interest)) interest = interest.slice(0, -1);
  if (!interest) return null;
  if (picked.length >= MAXIMUM_INTERESTS) return null;
  if (picked.some((p) => lower(p) === lower(interest))) return null;
  return interest;
}

// The people to suggest from the lookups' result lists: neither you nor the operators' account,
// each member once, sharing at least one pick; most shared first, then by name; the first five.
export function rankedPeople(resultLists, picked, me, isHost = () => false) {
  const wanted = new Set(picked.map(lower));
  const seen = new Set();
  const people = [];
  for (const list of resultLists) {
    for (const member of Array.isArray(list) ? list : []) {
      if (!member || typeof member.name !== "string" || !member.name) continue;
      if (lower(member.name) === lower(me) || isHost(member.name)) continue;
      const id = member.number ?? `name:${lower(member.name)}`;
      if (seen.has(id)) continue;
      const interests = Array.isArray(member.interests) ? member.interests.filter((i) => typeof i === "string") : [];
      const shared = interests.filter((i) => wanted.has(lower(i)));
      if (!shared.length) continue;
      seen.add(id);
      people.push({ member, shared });
    }
  }
  people.sort((a, b) => b.shared.length - a.shared.length || a.member.name.localeCompare(b.member.name));
  return people.slice(0, PEOPLE_SHOWN);
}

// A "kindrell://" link as {what, rest}, or null for anything that is not one or cannot be read.
export function parseKindrellLink(raw) {
  let url;
  try {
    url = new URL(String(raw ?? ""));
  } catch {
    return null;
  }
  if (url.protocol !== "kindrell:") return null;
  const what = url.hostname.toLowerCase();
  let rest;
  try {
    rest = decodeURIComponent(url.pathname.replace(/^\/+/, ""));
  } catch {
    return null;
  }
  return { what, rest };
}

// What a link does: {join: room}, {find: true}, {rules: true}, {add: name}, or null for nothing.
export function kindrellAction(raw) {
  const link = parseKindrellLink(raw);
  if (!link) return null;
  const { what, rest } = link;
  const named = rest !== "" && rest.length <= LINK_NAME_LIMIT;
  if (what === "room" && named) return { join: rest };
  if (what === "find") return { find: true };
  if (what === "rules") return { rules: true };
  if (what === "add" && named) return { add: rest };
  return null;
}
