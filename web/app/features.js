// Buddy groups, profiles, Find People and Random Chat; the Settings dialog that every module fills
// through its section hooks; and the Set a Status dialog. All data lives on the server: the client
// asks, and redraws from the answers and the server's pushes.
import * as app from "./app";
import { state, hooks, connection, prefs } from "./app-state";
import { h, clear, ago, monthYear, fullDate } from "./dom";
import { desktopApp } from "./connection";
import { setShowOthers, showOthers } from "./format";
import * as sounds from "./sounds";
import { countryOptions, countryName, countryCode, flag } from "./countries";
// Game records show on profiles only where that part of the client is built.
import * as challenges from "./challenges";
import {
  STATUS_PRESETS,
  CLEAR_AFTER,
  STATUS_TEXT_LIMIT,
  IDLE_CHOICES,
  shownChoice,
  statusRecord,
  addLinkValue,
  withoutAddParam,
  addLinkWanted,
  swappedGroups,
  groupOf,
  parseInterests,
  badgeChoosable,
  randomChatLine,
  resultDetail,
  profileStatus,
  profilePage,
} from "./features-logic";

const lower = (name) => String(name ?? "").toLowerCase();
const isText = (value) => typeof value === "string" && value !== "";

function stored(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // A failing storage is ignored: the choice holds until the page goes.
  }
}

// Sends a request; an `error` reply shows in the error banner and fails with its message. A
// request that never reached the server fails with the connection's own reason.
export async function request(message) {
  const reply = await connection.request(message);
  if (reply.name === "error") {
    const text = reply.body?.message || "The server refused that.";
    app.showBanner(text);
    const failure = new Error(text);
    failure.refused = true;
    throw failure;
  }
  return reply;
}

// For requests whose failure the banner already told (or that never left): nothing more to do.
const quietly = (promise) => promise.catch(() => {});

// A form's error line: brought into view when it shows, since the form may be scrolled away from
// it. One that tells of the link (`link`) goes once the link is back.
const linkReasons = new Set();
function showReason(line, message, link = false) {
  line.textContent = message;
  line.classList.toggle("hidden", !message);
  if (message && link) linkReasons.add(line);
  else linkReasons.delete(line);
  if (message) line.scrollIntoView?.({ block: "nearest" });
}

// The items of every list-hook entry; an entry that throws gives nothing and is reported apart,
// so one module's fault never takes the others' sections (or the dialog) with it.
function gathered(list, ...args) {
  const items = [];
  for (const entry of [...(list ?? [])]) {
    try {
      const got = typeof entry === "function" ? entry(...args) : entry;
      if (Array.isArray(got)) items.push(...got.flat(Infinity).filter((item) => item != null && item !== false));
      else if (got != null && got !== false) items.push(got);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }
  return items;
}

function check(label, checked, onchange, extra = {}) {
  const input = h("input", { type: "checkbox", checked, onchange: (event) => onchange(event.target.checked) });
  return h("label.check", extra, input, label);
}

function choice(label, options, value, onchange) {
  const select = h(
    "select",
    { onchange: (event) => onchange(event.target.value) },
    options.map(([optionValue, text]) => h("option", { value: String(optionValue), selected: String(optionValue) === String(value) }, text)),
  );
  return h("label", {}, label, select);
}

// ---- Settings ---------------------------------------------------------------------------------

function redrawLines() {
  app.rerenderAllLines?.();
}

// The core's own display and sound choices, applied as they change.
function coreSettings() {
  const idleValues = IDLE_CHOICES.map(([value]) => value);
  const packValues = Object.keys(sounds.PACKS);
  return [
    check("Show timestamps in conversations", prefs.timestamps, (on) => {
      store("kindrell.timestamps", on ? "on" : "off");
      redrawLines();
    }),
    check("Show emoticons as pictures  :-) → 🙂", prefs.emoticons, (on) => {
      store("kindrell.emoticons", on ? "on" : "off");
      redrawLines();
    }),
    check(
      "Show other people's fonts and colors",
      showOthers(),
      (on) => {
        setShowOthers(on);
        redrawLines();
      },
      { title: "Off: everyone's messages use the standard font and color. Bold, italic, and the rest still show." },
    ),
    choice("Show me as idle after", IDLE_CHOICES, shownChoice(idleValues, prefs.idleMinutes), (value) =>
      store("kindrell.idleMinutes", String(value)),
    ),
    check("Play sounds", sounds.enabled, (on) => sounds.setEnabled(on)),
    choice(
      "Sound pack",
      packValues.map((name) => [name, sounds.PACKS[name]]),
      shownChoice(packValues, stored("kindrell.soundPack") ?? sounds.pack),
      (name) => {
        sounds.setPack(name);
        // A sample of the new pack; silent while sounds are off.
        try {
          sounds.play.imReceived();
        } catch {
          // Sound is a nicety.
        }
      },
    ),
  ];
}

// The Settings dialog: the top sections, the core's choices, then every module's sections, each
// built now so it shows the state of this moment.
export function openSettings() {
  const body = [
    ...gathered(hooks.settingsTop),
    ...coreSettings(),
    desktopApp
      ? null
      : h("p.fine.browser-note", {}, "In a browser, Kindrell keeps no chat logs and no diagnostic log: those come with the desktop app."),
    ...gathered(hooks.settingsSections),
  ].filter(Boolean);
  let dialog;
  dialog = app.openModal("Settings", h("div.settings", {}, body), [{ label: "Done", primary: true, action: () => app.closeModal(dialog) }], {
    window: "panel:settings",
  });
  return dialog;
}

// ---- Set a Status -----------------------------------------------------------------------------

export function openStatusDialog() {
  if (!state.me) return null;
  const current = state.me.custom ?? null;
  const emoji = h("input.stand-in", {
    type: "text",
    placeholder: "🙂",
    title: "An emoji to go with it (optional)",
    "aria-label": "Emoji",
    autocomplete: "off",
    value: current?.emoji ?? "",
  });
  const text = h("input", {
    type: "text",
    maxlength: String(STATUS_TEXT_LIMIT),
    placeholder: "What are you up to?",
    "aria-label": "Status",
    autocomplete: "off",
    value: current?.text ?? "",
  });
  const busy = h("input", { type: "checkbox", checked: current?.busy === true });
  const clearAfter = h(
    "select",
    { "aria-label": "Clear after" },
    CLEAR_AFTER.map((c, index) => h("option", { value: String(index) }, c.label)),
  );
  const problem = h("p.error.hidden", { role: "alert" });
  const showProblem = (message, link) => showReason(problem, message, link);
  const presets = h(
    "div.status-presets",
    {},
    STATUS_PRESETS.map(([presetEmoji, presetText, presetBusy]) =>
      h(
        "button.button",
        {
          type: "button",
          onclick: () => {
            emoji.value = presetEmoji;
            text.value = presetText;
            busy.checked = presetBusy;
          },
        },
        `${presetEmoji} ${presetText}`,
        presetBusy ? h("span", { title: "Busy" }, " ⛔") : null,
      ),
    ),
  );
  let dialog;
  let sending = false;
  const send = async (status) => {
    if (sending) return;
    sending = true;
    showProblem("");
    try {
      const reply = await connection.request({ setCustomStatus: { status } });
      if (reply.name === "error") {
        const message = reply.body?.message || "Couldn't set your status.";
        app.showBanner(message);
        showProblem(message);
        return;
      }
      if (state.me) state.me.custom = reply.body?.status ?? null;
      app.renderMe?.();
      app.closeModal(dialog);
    } catch (failure) {
      showProblem(failure?.reason || failure?.message || "Not connected.", true);
    } finally {
      sending = false;
    }
  };
  const set = () => {
    const status = statusRecord({
      text: text.value,
      emoji: emoji.value,
      busy: busy.checked,
      after: CLEAR_AFTER[Number(clearAfter.value)]?.after ?? null,
    });
    if (status) send(status);
  };
  text.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      set();
    }
  });
  const buttons = [];
  if (current) buttons.push({ label: "Clear Status", action: () => send(null) });
  buttons.push({ label: "Cancel", action: () => app.closeModal(dialog) }, { label: "Set", primary: true, action: set });
  dialog = app.openModal(
    "Set a Status",
    [
      h("p.fine", {}, "Shown next to your name on everyone's buddy list. You stay available, unlike an away message."),
      presets,
      h("div.search-row", {}, emoji, text),
      h("label.check", { title: "Buddies see a busy mark instead of the usual available one" }, busy, "Show me as busy"),
      h("label", {}, "Clear after ", clearAfter),
      problem,
    ],
    buttons,
    { window: app.ownWindow("panel:status") },
  );
  return dialog;
}

// ---- Add a Buddy ------------------------------------------------------------------------------

function groupChooser() {
  const groups = (state.groups ?? []).filter((g) => g && typeof g.name === "string");
  if (!groups.length) return null;
  return h(
    "select",
    {},
    groups.map((g, index) => h("option", { value: g.name, selected: index === 0 }, g.name)),
  );
}

// The server answers an add only when it refuses it; an add it takes comes back as the buddy
// list. So the add goes numbered, and settles on whichever comes first: its answer, the list,
// or the link going. Gives null once added, else {text, link} saying why not.
function addBuddyAnswered(message) {
  const id = connection.nextId++;
  if (!connection.send({ id, addBuddy: message })) return Promise.resolve({ text: "Not connected.", link: true });
  return new Promise((resolve) => {
    const settle = (result) => {
      connection.removeEventListener("message", onFrame);
      connection.removeEventListener("state", onState);
      resolve(result);
    };
    const onFrame = ({ detail: frame }) => {
      if (frame?.re === id && frame.name === "error") settle({ text: frame.body?.message || "Couldn't add that buddy.", link: false });
      else if (frame?.re === id || (frame?.re === null && frame?.name === "buddies")) settle(null);
    };
    const onState = () => {
      if (connection.state !== "signedOn") settle({ text: "Not connected.", link: true });
    };
    connection.addEventListener("message", onFrame);
    connection.addEventListener("state", onState);
  });
}

export function openAddBuddy(prefill = "") {
  const name = h("input", {
    type: "text",
    placeholder: "Screen name or #",
    autocomplete: "off",
    value: typeof prefill === "string" ? prefill : "",
  });
  let group = groupChooser();
  const groupLabel = h("label", { hidden: !group }, "Group", group);
  if (!group) {
    // From a link, the dialog can open before the server's groups have come: they join it then.
    const onFrame = (event) => {
      if (event.detail?.name !== "buddyGroups") return;
      connection.removeEventListener("message", onFrame);
      group = groupChooser();
      if (!group || !dialog?.isConnected) return;
      groupLabel.append(group);
      groupLabel.hidden = false;
    };
    connection.addEventListener("message", onFrame);
  }
  let dialog;
  const problem = h("p.error.hidden", { role: "alert" });
  let adding = false;
  const add = async () => {
    const typed = name.value.trim();
    if (!typed || adding) return;
    const message = { name: typed };
    if (group) message.group = group.value;
    showReason(problem, "");
    adding = true;
    const refusal = await addBuddyAnswered(message);
    adding = false;
    // A refused name stays in the dialog, with the reason, to be put right.
    if (refusal) showReason(problem, refusal.text, refusal.link);
    else app.closeModal(dialog);
  };
  name.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      add();
    }
  });
  dialog = app.openModal(
    "Add a Buddy",
    [h("label", {}, "Screen name", name), groupLabel, problem],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Add", primary: true, action: add },
    ],
  );
  name.focus();
  return dialog;
}

// ---- Groups -----------------------------------------------------------------------------------

export async function newGroup() {
  const answer = await app.ask("New Group", "Group name");
  const name = answer?.trim();
  if (name) await quietly(request({ addGroup: { name } }));
}

async function renameGroup(name) {
  const answer = await app.ask("Rename Group", "Group name", name);
  const to = answer?.trim();
  if (!to) return;
  // Other networks' groups follow only once the server has taken the new name, so a refusal
  // never leaves them renamed apart from this one.
  try {
    await request({ renameGroup: { name, to } });
  } catch {
    return;
  }
  for (const entry of [...(hooks.groupRenamed ?? [])]) {
    try {
      entry(name, to);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }
}

function groupMenu(group, index) {
  const groups = state.groups ?? [];
  const members = Array.isArray(group.members) ? group.members.length : 0;
  const move = (by) => {
    const names = swappedGroups(groups, index, by);
    if (names) quietly(request({ reorderGroups: { names } }));
  };
  return [
    { label: "Rename Group…", action: () => renameGroup(group.name) },
    { label: "Move Up", disabled: index <= 0, action: () => move(-1) },
    { label: "Move Down", disabled: index >= groups.length - 1, action: () => move(1) },
    "-",
    { label: "New Group…", action: () => newGroup() },
    {
      label: "Delete Group",
      disabled: members > 0 || groups.length <= 1,
      action: () => quietly(request({ removeGroup: { name: group.name } })),
    },
  ];
}

function buddyMenuItems(presence) {
  const items = [{ label: "Get Info", action: () => openProfile(presence.name) }];
  const groups = (state.groups ?? []).filter((g) => g && typeof g.name === "string");
  // With one group there is nowhere to move to.
  if (groups.length > 1) {
    const current = groupOf(groups, presence.name);
    items.push("-", { heading: "Move to" });
    for (const group of groups) {
      items.push({
        label: `   ${group.name}`,
        disabled: group === current,
        action: () => quietly(request({ moveBuddy: { name: presence.name, group: group.name } })),
      });
    }
  }
  return items;
}

// ---- Get Info ---------------------------------------------------------------------------------

const infoDialogs = new Map(); // lowercased name -> the open Get Info dialog

function isOpen(dialog) {
  return Boolean(dialog?.isConnected);
}

function closeThen(dialog, then) {
  app.closeModal(dialog);
  then();
}

function isBuddy(name) {
  return state.buddies.has(lower(name));
}

function isMe(name) {
  return state.me != null && lower(name) === lower(state.me.name);
}

function sendAddBuddy(name) {
  connection.send({ addBuddy: { name } });
}

function profileBody(info) {
  const me = isMe(info.name);
  const presence = { ...info, status: "online" };
  const buddy = state.buddies.get(lower(info.name));
  const classic = info.status !== "offline" && buddy?.classic ? buddy.classic : null;
  const tags = app.nameTags?.({ ...presence, classic }, true) ?? [];
  const parts = [];
  parts.push(
    h(
      "div.profile-top",
      {},
      h("div.big-avatar", { "aria-hidden": "true" }, app.avatarEl?.(info.avatar, info.icon) ?? String(info.avatar ?? "🙂")),
      h(
        "div",
        {},
        h("div.profile-name", {}, String(info.name), " ", info.number != null ? h("small", {}, `#${info.number}`) : null, tags),
      ),
    ),
  );
  if (app.isHost?.(info.name)) parts.push(h("p.fine", {}, "Kindrell's own account: the operators read and answer it."));

  const statusLine = profileStatus(info, (ms) => ago(ms));
  const statusEl = h(
    `div.${info.status === "away" ? "status-away" : info.status === "online" || info.status === "idle" ? "status-online" : "status-off"}`,
    {},
    statusLine,
  );
  if (statusLine.startsWith("🕘")) statusEl.title = fullDate(info.lastSeen);
  parts.push(statusEl);
  if (typeof info.memberSince === "number") {
    parts.push(h("div", { title: fullDate(info.memberSince) }, "📅 Member since ", monthYear(info.memberSince)));
  }
  if (isText(info.location)) parts.push(h("div", {}, `📍 ${info.location}`));
  if (countryCode(info.country)) parts.push(h("div", {}, `${flag(info.country)} ${countryName(info.country)}`));
  if (info.iconPending === true) {
    parts.push(h("p.fine", {}, "⏳ Your picture is waiting for an operator's OK. Until then, only you see it."));
  }
  const page = profilePage(info.page);
  if (page) {
    parts.push(h("button.link", { type: "button", title: page, onclick: (event) => app.openLink(page, event) }, "🏠 View Page"));
  }
  const former = Array.isArray(info.formerNames) ? info.formerNames.filter((f) => f && isText(f.name)) : [];
  if (former.length) {
    parts.push(
      h(
        "div.former-names",
        {},
        "Previously known as",
        former.map((f) =>
          h(
            "div",
            typeof f.until === "number" ? { title: fullDate(f.until) } : {},
            f.name,
            typeof f.until === "number" ? ` until ${monthYear(f.until)}` : "",
          ),
        ),
      ),
    );
  }
  const interests = Array.isArray(info.interests) ? info.interests.filter(isText) : [];
  if (interests.length) {
    parts.push(
      h(
        "div.chips.pick",
        {},
        interests.map((interest) =>
          h(
            "button.chip",
            {
              type: "button",
              title: `Find others into ${interest}`,
              onclick: (event) => {
                const dialog = event.currentTarget.closest(".modal");
                closeThen(dialog, () => openFindPeople(interest));
              },
            },
            interest,
          ),
        ),
      ),
    );
  }
  const about = isText(info.about) ? info.about : me ? "Tell people a little about yourself." : "No profile yet.";
  parts.push(h(isText(info.about) ? "div.about" : "p.fine", {}, about));
  return parts;
}

function setButtons(dialog, buttons) {
  const row = dialog.querySelector(".buttons");
  if (!row) return;
  clear(row);
  for (const b of buttons) {
    row.append(
      h(
        b.primary ? "button.button.primary" : "button.button",
        { type: "button", title: b.title, onclick: (event) => b.action(event) },
        b.label,
      ),
    );
  }
}

function showProfile(dialog, info) {
  const body = dialog.querySelector(".body");
  if (!body) return;
  clear(body).append(...profileBody(info));
  const close = { label: "Close", primary: true, action: () => app.closeModal(dialog) };
  if (isMe(info.name)) {
    setButtons(dialog, [
      { label: "Edit My Profile…", action: () => closeThen(dialog, () => editProfile(info)) },
      { ...close, primary: false },
    ]);
    return;
  }
  const buttons = [
    { label: "Send Message", action: () => closeThen(dialog, () => app.openIM(info.name, true)) },
  ];
  if (!isBuddy(info.name)) buttons.push({ label: "Add Buddy", action: () => closeThen(dialog, () => sendAddBuddy(info.name)) });
  const convo = state.conversations.get(`im:${lower(info.name)}`);
  const people = app.personItems?.(info.name, convo, "your conversation") ?? [];
  if (people.length) {
    buttons.push({ label: "⋯", title: app.moreTitle?.(people) ?? "Block or report", action: (event) => app.showMenu(event, people) });
  }
  buttons.push(close);
  setButtons(dialog, buttons);
  // Game records appear only where that part of the client is loaded.
  if (typeof challenges.headToHeadLines === "function" && !app.isHost?.(info.name)) {
    Promise.resolve()
      .then(() => challenges.headToHeadLines(info.name))
      .then((lines) => {
        if (isOpen(dialog) && Array.isArray(lines) && lines.length) dialog.querySelector(".body")?.append(...lines);
      })
      .catch(() => {});
  }
}

export async function openProfile(name) {
  const shown = String(name ?? "").trim();
  if (!shown) return null;
  let dialog;
  dialog = app.openModal(`${shown}: Info`, h("p.fine", {}, "Loading…"), [{ label: "Close", primary: true, action: () => app.closeModal(dialog) }], {
    window: `info:${lower(shown)}`,
  });
  infoDialogs.set(lower(shown), dialog);
  let reply;
  try {
    reply = await connection.request({ getProfile: { name: shown } });
  } catch (failure) {
    reply = { name: "error", body: { message: failure?.reason || "Not connected." } };
  }
  if (!isOpen(dialog)) return dialog;
  const info = reply.name === "profile" ? reply.body?.info : null;
  if (!info || typeof info.name !== "string") {
    const body = dialog.querySelector(".body");
    if (body) clear(body).append(h("p.error", { role: "alert" }, reply.body?.message || "Couldn't get that profile."));
    return dialog;
  }
  showProfile(dialog, info);
  return dialog;
}

// ---- Edit My Profile --------------------------------------------------------------------------

function countrySelect(emptyLabel, selected, extra = {}) {
  return h(
    "select",
    extra,
    countryOptions((value, label, isSelected, disabled) => h("option", { value, selected: isSelected, disabled }, label), emptyLabel, selected),
  );
}

export function editProfile(p) {
  if (!state.me) return null;
  const me = state.me;
  const nameField = h("input", { type: "text", maxlength: "16", autocomplete: "off", value: me.name, "aria-label": "Screen name" });
  const nameProblem = h("p.error.hidden", { role: "alert" });
  const about = h("textarea", { rows: "5", maxlength: "1024" });
  about.value = typeof p?.about === "string" ? p.about : "";
  const location = h("input", { type: "text", maxlength: "64", placeholder: "e.g. the night shift at the corner bakery", value: p?.location ?? "" });
  const country = countrySelect("Don't show", p?.country ?? "");
  const interests = h("input", {
    type: "text",
    placeholder: "BBSes, chiptunes, Tunnels of Meridian",
    value: Array.isArray(p?.interests) ? p.interests.filter(isText).join(", ") : "",
  });
  const lastSeen = h("input", { type: "checkbox", checked: p?.hideLastSeen !== true });
  const searchable = h("input", { type: "checkbox", checked: p?.searchable !== false });
  const randomChat = h("input", { type: "checkbox", checked: p?.randomChat === true });
  const hideFormer = h("input", { type: "checkbox", checked: p?.hideFormerNames === true });
  const badge = badgeChoosable(p)
    ? h(
        "select",
        {},
        [
          [7, "1 week"],
          [14, "2 weeks"],
          [21, "3 weeks"],
        ].map(([days, label]) => h("option", { value: String(days), selected: p.newBadgeDays === days }, label)),
      )
    : null;
  const problem = h("p.error.hidden", { role: "alert" });
  const say = showReason;

  let dialog;
  const rename = async () => {
    const to = nameField.value.trim();
    if (!to || to === state.me?.name) return;
    say(nameProblem, "");
    let reply;
    try {
      reply = await connection.request({ rename: { name: to } });
    } catch (failure) {
      say(nameProblem, failure?.reason || "Not connected.", true);
      return;
    }
    if (reply.name === "error") {
      say(nameProblem, reply.body?.message || "Couldn't change your screen name.");
      return;
    }
    const newName = reply.body?.to ?? to;
    app.closeModal(dialog);
    openProfile(newName);
  };
  nameField.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      rename();
    }
  });
  const save = async () => {
    say(problem, "");
    const message = {
      about: about.value,
      location: location.value,
      interests: parseInterests(interests.value),
      hideLastSeen: !lastSeen.checked,
      searchable: searchable.checked,
      randomChat: randomChat.checked,
      hideFormerNames: hideFormer.checked,
      country: country.value,
    };
    if (badge) message.newBadgeDays = Number(badge.value);
    let reply;
    try {
      reply = await connection.request({ setProfile: message });
    } catch (failure) {
      say(problem, failure?.reason || "Not connected.", true);
      return;
    }
    if (reply.name === "error") {
      say(problem, reply.body?.message || "Couldn't save your profile.");
      return;
    }
    app.closeModal(dialog);
    openProfile(state.me?.name ?? me.name);
  };
  dialog = app.openModal(
    "Edit My Profile",
    [
      h(
        "fieldset.rename",
        {},
        h("label", {}, "Screen name", nameField),
        h("button.button", { type: "button", onclick: rename }, "Change Screen Name"),
        nameProblem,
        h(
          "p.fine",
          {},
          "Your Kin # never changes. Changing capitalization is free anytime; a new name can be picked once every 30 days. Your old name is held for you for 90 days, and your buddies see it on your profile.",
        ),
      ),
      h("label", {}, "About me", about),
      h("label", {}, "Location", location),
      h("label", {}, "Country (optional: only shown if you pick one)", country),
      h("label", {}, "Interests (comma-separated, up to 10)", interests),
      h("label.check", {}, lastSeen, "Show others when I was last online"),
      h("label.check", {}, searchable, "List me in the White Pages"),
      h("label.check", {}, randomChat, "Available for Random Chat (people you don't know can be matched with you)"),
      h("label.check", {}, hideFormer, "Hide my former names from people who aren't my buddies"),
      badge ? h("label", {}, "Show “🌱 new here” for (so people know to say hi)", badge) : null,
      problem,
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Save", primary: true, action: save },
    ],
    { window: app.ownWindow("panel:profile") },
  );
  return dialog;
}

// ---- Find People ------------------------------------------------------------------------------

export function openFindPeople(query = "") {
  const field = h("input", {
    type: "search",
    placeholder: "Name, location, or interest",
    "aria-label": "Name, location, or interest",
    autocomplete: "off",
    value: typeof query === "string" ? query : "",
  });
  const country = countrySelect("Anywhere", "", { "aria-label": "Country" });
  const onlineOnly = h("input", { type: "checkbox" });
  const results = h("div.results", { role: "list" });
  const more = h("p.fine");
  let dialog;
  let searchSeq = 0;

  const resultRow = (member) => {
    const name = String(member.name);
    const status = ["online", "idle", "away"].includes(member.status) ? member.status : "offline";
    // Find People stays open behind the profile, to go on from the same results (in the program
    // each has a window of its own; in a browser the one dialog layer shows the newer).
    const openInfo = () => openProfile(name);
    const code = countryCode(member.country);
    const detail = resultDetail(member);
    const row = h(
      "div.buddy.result",
      {
        role: "listitem",
        tabindex: "0",
        title: "Get Info",
        onclick: openInfo,
        onkeydown: (event) => {
          if (event.key === "Enter") openInfo();
        },
        oncontextmenu: (event) => {
          event.preventDefault();
          app.showMenu(event, [
            { label: "Get Info", action: openInfo },
            { label: "Send Message", action: () => closeThen(dialog, () => app.openIM(name, true)) },
            { label: "Add Buddy", disabled: isBuddy(name), action: () => sendAddBuddy(name) },
          ]);
        },
      },
      h("span.icon", {}, isText(member.avatar) ? member.avatar : "🙂"),
      h(
        "div.text",
        {},
        h(
          "div.name",
          {},
          h(`span.dot.${status}`),
          " ",
          name,
          " ",
          member.number != null ? h("small", {}, `#${member.number}`) : null,
          code ? h("span", { title: countryName(code) }, ` ${flag(code)}`) : null,
          app.nameTags?.({ ...member, name, status: "online" }) ?? [],
        ),
        detail ? h("div.note", {}, detail) : null,
      ),
    );
    return row;
  };

  const search = async () => {
    const seq = ++searchSeq;
    const message = { text: field.value, onlineOnly: onlineOnly.checked };
    if (country.value) message.country = country.value;
    clear(results);
    more.textContent = "";
    let reply;
    try {
      reply = await connection.request({ searchMembers: message });
    } catch (failure) {
      reply = { name: "error", body: { message: failure?.reason || "Not connected." } };
    }
    // Only the newest search draws; an older answer arriving late is dropped.
    if (seq !== searchSeq || !isOpen(dialog)) return;
    clear(results);
    if (reply.name !== "searchResults") {
      results.append(h("p.error", { role: "alert" }, reply.body?.message || "The search didn't work."));
      return;
    }
    const list = Array.isArray(reply.body?.list) ? reply.body.list.filter((m) => m && isText(m.name)) : [];
    if (!list.length) results.append(h("p.fine", {}, "Nobody matches that yet."));
    else results.append(...list.map(resultRow));
    more.textContent = reply.body?.more === true ? "Showing the first 50. Try a more specific search." : "";
  };

  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      search();
    }
  });
  onlineOnly.addEventListener("change", search);
  country.addEventListener("change", search);

  // Random Chat.
  const interest = h("input", { type: "text", placeholder: "Any interest (optional)", "aria-label": "Any interest (optional)", autocomplete: "off" });
  const randomStatus = h("p.fine", { role: "status" });
  const findSomeone = async () => {
    randomStatus.textContent = "Looking…";
    const wanted = interest.value.trim();
    let reply;
    try {
      reply = await connection.request({ randomPartner: wanted ? { interest: wanted } : {} });
    } catch {
      randomStatus.textContent = "Not connected.";
      return;
    }
    if (!isOpen(dialog)) return;
    const member = reply.body?.member;
    if (reply.name !== "partner" || !member || !isText(member.name)) {
      randomStatus.textContent = reply.body?.message || "Nobody's available right now.";
      return;
    }
    app.closeModal(dialog);
    const convo = app.openIM(member.name, true);
    if (convo) app.addLine(convo, { kind: "system", text: randomChatLine(member) });
  };
  interest.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      findSomeone();
    }
  });

  dialog = app.openModal(
    "Find People",
    [
      h(
        "div.search-row.find-row",
        {},
        field,
        country,
        h("label.check", {}, onlineOnly, "Online only"),
        h("button.button", { type: "button", onclick: search }, "Search"),
      ),
      results,
      more,
      h(
        "div.random",
        {},
        h("b", {}, "🎲 Random Chat"),
        h("p.fine", {}, "Meet someone new: you'll be matched with a random member who's online and has opted in."),
        h("div.search-row", {}, interest, h("button.button", { type: "button", onclick: findSomeone }, "Find Someone")),
        randomStatus,
      ),
    ],
    [{ label: "Close", primary: true, action: () => app.closeModal(dialog) }],
    { window: "panel:find" },
  );
  search();
  return dialog;
}

// ---- The add link -----------------------------------------------------------------------------

let addOnSignOn = null;

function readAddLink() {
  if (typeof location === "undefined") return;
  addOnSignOn = addLinkValue(location.search);
  if (addOnSignOn === null) return;
  try {
    // Only "add" leaves the address: other parameters belong to other parts of the client.
    history.replaceState(history.state, "", withoutAddParam(location.href));
  } catch {
    // An address that cannot be replaced keeps its query.
  }
}

function useAddLink() {
  const name = addOnSignOn;
  addOnSignOn = null;
  if (!addLinkWanted(name, state.buddies, state.me?.name)) return;
  if (typeof hooks.addBuddy === "function") hooks.addBuddy(name);
}

// ---- Loading the module -----------------------------------------------------------------------

hooks.addBuddy = openAddBuddy;
hooks.openProfile = openProfile;
hooks.openStatus = openStatusDialog;
hooks.groupMenu = groupMenu;
hooks.buddyMenu.push(buddyMenuItems);
hooks.toolbar.push(() => [
  { icon: "🔍", label: "Find People", action: () => openFindPeople() },
  { icon: "🪪", label: "My Profile", action: () => state.me && openProfile(state.me.name) },
  { icon: "⚙️", label: "Settings", action: () => openSettings() },
]);

readAddLink();
hooks.onWelcome.push(() => {
  for (const line of linkReasons) showReason(line, "");
});
hooks.onWelcome.push(() => {
  if (addOnSignOn === null) return;
  // The server's buddy list and groups follow its welcome; wait for both before judging
  // "already a buddy" and offering the groups (or a while, for a server that sends no groups).
  const seen = new Set();
  let waited = false;
  const go = () => {
    if (waited) return;
    waited = true;
    connection.removeEventListener("message", onFrame);
    clearTimeout(timer);
    useAddLink();
  };
  const onFrame = (event) => {
    const name = event.detail?.name;
    if (name === "buddies" || name === "buddyGroups") seen.add(name);
    if (seen.size === 2) queueMicrotask(go);
  };
  connection.addEventListener("message", onFrame);
  const timer = setTimeout(go, 1500);
});

if (typeof document !== "undefined") {
  // The buddy list's own background offers a new group while the server has groups.
  document.getElementById("buddylist")?.addEventListener("contextmenu", (event) => {
    if (event.target.closest?.(".buddy, .group-header")) return;
    if (!state.me || !(state.groups ?? []).length) return;
    event.preventDefault();
    app.showMenu(event, [{ label: "New Group…", action: () => newGroup() }]);
  });
}
