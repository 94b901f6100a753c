// Who may reach you and telling the operators about abuse: blocking, buddy requests, reports,
// privacy settings, changing the password and deleting the account, the operators' notices, and
// the operators' count of what waits for them.
import * as app from "./app";
import { state, hooks, connection } from "./app-state";
import { h, clear } from "./dom";
import {
  REPORT_REASONS,
  waitingCounts,
  showsWaiting,
  waitingText,
  noticeText,
  hasNewRequest,
  reportBody,
  passwordProblem,
} from "./safety-logic";

const lower = (name) => String(name ?? "").toLowerCase();

function play() {
  try {
    app.sounds?.play?.imReceived?.();
  } catch {
    // Sound is a nicety.
  }
}

function each(list, ...args) {
  for (const entry of [...(list ?? [])]) {
    try {
      entry(...args);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }
}

// A request whose `error` reply fails with that reply's message; a request that never left fails
// with the connection's own reason.
async function ask(message) {
  const reply = await connection.request(message);
  if (reply.name === "error") {
    const failure = new Error(reply.body?.message || "");
    failure.code = reply.body?.code;
    throw failure;
  }
  return reply;
}

const reasonOf = (failure, fallback) => failure?.message || failure?.reason || fallback;

export function isBlocked(name) {
  return (state.blocked ?? []).some((entry) => lower(entry?.name) === lower(name));
}

function say(line, text) {
  line.textContent = text ?? "";
  line.classList.toggle("hidden", !text);
}

// ---- Blocking ---------------------------------------------------------------------------------

let blockBanner = null; // {name, text}: the banner the last Block put up
let blockedListEl = null; // the Settings dialog's blocked list while it is open

export function block(name) {
  connection.send({ block: { name } });
  const text = `You've blocked ${name}. They'll see you as offline, and can't message you.`;
  blockBanner = { name, text };
  app.showBanner(text, "info");
}

export function unblock(name) {
  connection.send({ unblock: { name: String(name) } });
}

function decorate(convo) {
  if (!convo || convo.kind !== "im" || !convo.pane) return;
  const pane = convo.pane;
  const blocked = isBlocked(convo.title);
  // Only the pane's own children are looked through: a search of the whole pane would walk every
  // line of the log, at every IM.
  const child = (selector) => [...pane.children].find((el) => el.matches(selector)) ?? null;
  let banner = child(".blocked-banner");
  if (blocked && !banner) {
    banner = h(
      "div.blocked-banner",
      { role: "status" },
      "✋ ",
      h("span", {}, `You've blocked ${convo.title}. They see you as offline, and can't message you.`),
      " ",
      h("button.link", { type: "button", onclick: () => unblock(convo.title) }, "Unblock"),
    );
    const header = convo.headerEl && pane.contains(convo.headerEl) ? convo.headerEl : pane.querySelector(".strip, header");
    if (header) header.after(banner);
    else pane.prepend(banner);
  } else if (!blocked && banner) {
    banner.remove();
  }
  const form = child("form.compose");
  if (!form) return;
  for (const control of form.querySelectorAll("input, button, textarea, select")) {
    control.disabled = blocked;
  }
  // The message box is an editable element: its own editing mode comes back on unblocking.
  for (const box of form.querySelectorAll("[contenteditable]")) {
    if (blocked && box.contentEditable !== "false") {
      box.dataset.editable = box.contentEditable;
      box.contentEditable = "false";
    } else if (!blocked && box.dataset.editable) {
      box.contentEditable = box.dataset.editable;
      delete box.dataset.editable;
    }
    box.setAttribute("aria-disabled", String(blocked));
  }
}

function blockedList() {
  const list = h("div.blocked-list");
  const people = (state.blocked ?? []).filter((p) => p && typeof p.name === "string");
  if (!people.length) {
    list.append(h("p.fine", {}, "Nobody. Blocked people see you as offline, and their messages never reach you."));
  } else {
    for (const person of people) {
      list.append(
        h(
          "div.blocked-row",
          {},
          h("span", {}, person.name, " ", h("small", {}, `#${person.number}`)),
          h("button.button", { type: "button", onclick: () => unblock(String(person.number)) }, "Unblock"),
        ),
      );
    }
  }
  return list;
}

function blockedChanged(list) {
  const before = JSON.stringify(state.blocked ?? []);
  state.blocked = Array.isArray(list) ? list.filter((p) => p && typeof p.name === "string") : [];
  const changed = JSON.stringify(state.blocked) !== before;
  if (blockBanner && !isBlocked(blockBanner.name)) {
    app.dismissBanner?.(blockBanner.text);
    blockBanner = null;
  }
  // The header is drawn again too: it says whether they are blocked, and redrawing it decorates
  // the pane.
  for (const convo of [...state.conversations.values()]) {
    if (convo.kind !== "im") continue;
    if (app.refreshHeader && convo.headerEl) app.refreshHeader(convo.key);
    else each(hooks.imDecorate, convo);
  }
  if (blockedListEl?.isConnected) {
    const fresh = blockedList();
    blockedListEl.replaceWith(fresh);
    blockedListEl = fresh;
  }
  if (changed) app.renderBuddyList?.();
}

// ---- Buddy requests ---------------------------------------------------------------------------

let requestWaiting = false; // the first request waits for room or shows
let requestDialog = null;

function queueRequest() {
  if (requestWaiting || !state.buddyRequests?.length) return;
  requestWaiting = true;
  app.whenFree(showNextRequest);
}

// The first request, in the window in use once no dialog shows there: a request never takes the
// place of a dialog someone is typing in.
function showNextRequest() {
  const next = state.buddyRequests?.[0];
  if (requestDialog?.isConnected) return;
  if (!next || !state.me) {
    requestWaiting = false;
    return;
  }
  const others = state.buddyRequests.length - 1;
  let dialog;
  let answered = false;
  const answer = (accept, addBack) => {
    answered = true;
    connection.send({ answerBuddyRequest: { name: String(next.number), accept, addBack } });
    state.buddyRequests = state.buddyRequests.filter((r) => r !== next && r.number !== next.number);
    app.closeModal(dialog);
  };
  dialog = app.openModal(
    "Buddy Request",
    h(
      "div.request",
      {},
      h("div.big-avatar", { "aria-hidden": "true" }, typeof next.avatar === "string" && next.avatar ? next.avatar : "🙂"),
      h(
        "div",
        {},
        h("p", {}, h("b", {}, `${next.name} (#${next.number})`), " would like to add you to their buddy list."),
        h("p.fine", {}, "If you allow it, they'll see when you're online and away."),
        others > 0 ? h("p.fine", {}, `${others} more waiting`) : null,
      ),
    ),
    [
      { label: "Deny", action: () => answer(false, false) },
      { label: "Allow", action: () => answer(true, false) },
      { label: "Allow & Add Back", primary: true, action: () => answer(true, true) },
    ],
    {
      // Answered, dismissed or put aside by another dialog: the next one (or this one again)
      // comes back once there is room.
      onClose: () => {
        if (requestDialog !== dialog) return;
        requestDialog = null;
        requestWaiting = false;
        setTimeout(queueRequest, answered ? 0 : 300);
      },
    },
  );
  requestDialog = dialog;
  // Return must never mean Deny.
  dialog.querySelector(".buttons .primary")?.focus();
}

function requestsChanged(list) {
  const next = Array.isArray(list) ? list.filter((r) => r && typeof r.name === "string" && r.number != null) : [];
  const fresh = hasNewRequest(state.buddyRequests, next);
  state.buddyRequests = next;
  if (fresh) {
    play();
    queueRequest();
  }
}

function requestAnswered(body) {
  if (body.accepted !== false || typeof body.name !== "string") return;
  const name = lower(body.name);
  state.buddies.delete(name);
  for (const group of state.groups ?? []) {
    if (Array.isArray(group?.members)) group.members = group.members.filter((m) => lower(m) !== name);
  }
  app.renderBuddyList?.();
  app.showBanner(`${body.name} didn't accept your buddy request.`, "info");
}

// ---- Operators --------------------------------------------------------------------------------

// A notice waits while a dialog shows in the window in use, so a half-written report stays.
function notice(message) {
  play();
  app.whenFree(() => {
    let dialog;
    dialog = app.openModal("From the Kindrell operators", h("p", {}, noticeText(message)), [
      { label: "OK", primary: true, action: () => app.closeModal(dialog) },
    ]);
  });
}

function waiting(body) {
  if (!state.me) return;
  const before = state.me.adminWaiting ?? null;
  const after = waitingCounts(body);
  state.me.adminWaiting = after;
  if (showsWaiting(before, after)) app.showBanner(waitingText(after), "info");
}

// ---- Reports ----------------------------------------------------------------------------------

export function openReport(name, evidence = [], source = "", room = undefined) {
  const lines = Array.isArray(evidence) ? evidence.filter((e) => e && typeof e.text === "string") : [];
  const reason = h(
    "select",
    { "aria-label": "What's wrong?" },
    REPORT_REASONS.map(([value, label], index) => h("option", { value, selected: index === 0 }, label)),
  );
  const note = h("textarea", { rows: "3", maxlength: "1000", placeholder: "Anything else the operators should know? (optional)" });
  const include = h("input", { type: "checkbox", checked: true });
  const preview = h(
    "div.evidence",
    {},
    lines.map((line) => h("div", {}, h("b", {}, `${line.from ?? ""}: `), line.text)),
  );
  include.addEventListener("change", () => preview.classList.toggle("hidden", !include.checked));
  const alreadyBlocked = isBlocked(name);
  const alsoBlock = alreadyBlocked ? null : h("input", { type: "checkbox", checked: true });
  const problem = h("p.error.hidden", { role: "alert" });
  let dialog;
  let sending = false;
  const send = async () => {
    if (sending) return;
    sending = true;
    say(problem, "");
    try {
      await ask({
        report: reportBody({ name, reason: reason.value, note: note.value, evidence: lines, includeEvidence: include.checked, room }),
      });
    } catch (failure) {
      say(problem, failure?.message || failure?.reason || "Couldn't send the report.");
      sending = false;
      return;
    }
    const blocked = alsoBlock?.checked === true;
    if (blocked && !isBlocked(name)) block(name);
    app.closeModal(dialog);
    let done;
    done = app.openModal(
      "Report sent",
      [h("p", {}, "Thanks. The Kindrell operators will take a look."), blocked ? h("p.fine", {}, `You've also blocked ${name}.`) : null],
      [{ label: "Done", primary: true, action: () => app.closeModal(done) }],
    );
  };
  const many = lines.length === 1 ? "the last message" : `the last ${lines.length} messages`;
  dialog = app.openModal(
    `Report ${name}`,
    [
      h("label", {}, "What's wrong?", reason),
      note,
      lines.length ? h("label.check", {}, include, ` Include ${many} from ${source}`) : null,
      lines.length ? preview : null,
      lines.length ? h("p.fine", {}, "Only these messages are sent, and only to the server's operators.") : null,
      alsoBlock ? h("label.check", {}, alsoBlock, ` Also block ${name}`) : null,
      problem,
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Send Report", primary: true, action: send },
    ],
    { window: app.ownWindow("panel:report") },
  );
  return dialog;
}

// ---- Password and account ---------------------------------------------------------------------

export function openChangePassword() {
  const field = (autocomplete, extra = {}) => h("input", { type: "password", autocomplete, ...extra });
  const current = field("current-password");
  const fresh = field("new-password", { minlength: "6" });
  const again = field("new-password", { minlength: "6" });
  const problem = h("p.error.hidden", { role: "alert" });
  let dialog;
  const change = async () => {
    const wrong = passwordProblem(fresh.value, again.value);
    if (wrong) {
      say(problem, wrong);
      return;
    }
    say(problem, "");
    try {
      await ask({ changePassword: { password: current.value, newPassword: fresh.value } });
    } catch (failure) {
      say(problem, reasonOf(failure, "Couldn't change your password."));
      return;
    }
    // Reconnecting signs on with the new password.
    if (connection.credentials) connection.credentials.password = fresh.value;
    app.closeModal(dialog);
    let done;
    done = app.openModal("Password changed", h("p", {}, "Your password has been changed."), [
      { label: "Done", primary: true, action: () => app.closeModal(done) },
    ]);
  };
  dialog = app.openModal(
    "Change Password",
    [
      h("label", {}, "Current password", current),
      h("label", {}, "New password (6 or more characters)", fresh),
      h("label", {}, "New password again", again),
      problem,
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Change Password", primary: true, action: change },
    ],
    { window: app.ownWindow("panel:password") },
  );
  return dialog;
}

export function openDeleteAccount() {
  if (!state.me) return null;
  const name = state.me.name;
  const sure = h("input", { type: "checkbox" });
  const password = h("input", { type: "password", autocomplete: "current-password" });
  const problem = h("p.error.hidden", { role: "alert" });
  let dialog;
  const remove = async () => {
    if (!sure.checked) {
      say(problem, "Check the box to confirm.");
      return;
    }
    say(problem, "");
    try {
      await ask({ deleteAccount: { password: password.value } });
    } catch (failure) {
      say(problem, reasonOf(failure, "Couldn't delete your account."));
      return;
    }
    try {
      if (lower(globalThis.localStorage.getItem("kindrell.name")) === lower(name)) globalThis.localStorage.removeItem("kindrell.name");
    } catch {
      // A failing storage is ignored.
    }
    app.closeModal(dialog);
    connection.stop();
    connection.emit("signedOff", { code: "accountDeleted", reason: "Your account has been deleted." });
  };
  dialog = app.openModal(
    `Delete ${name}?`,
    [
      h(
        "p",
        {},
        "This can't be undone. Your profile, buddy list, and waiting messages are deleted, and you disappear from everyone's buddy lists. Your Kin # is retired for good, and nobody else can take your screen name for 90 days.",
      ),
      h("label.check", {}, sure, " I understand, delete my account"),
      h("label", {}, "Password", password),
      problem,
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Delete Account", action: remove },
    ],
    { window: app.ownWindow("panel:delete") },
  );
  return dialog;
}

// ---- Settings sections ------------------------------------------------------------------------

function privacySection() {
  const from = h(
    "select",
    { "aria-label": "Who can send me IMs", disabled: true },
    h("option", { value: "everyone" }, "Anyone"),
    h("option", { value: "buddies" }, "Only my buddies"),
  );
  const askFirst = h("input", { type: "checkbox", disabled: true });
  const status = h("p.fine", { role: "status" }, "With “Only my buddies”, you won't be offered to strangers in Random Chat either.");
  const save = async () => {
    status.textContent = "Saving…";
    try {
      await ask({ setProfile: { messagesFrom: from.value, requireAuthorization: askFirst.checked } });
      status.textContent = "Saved.";
    } catch (failure) {
      status.textContent = reasonOf(failure, "Couldn't save that.");
    }
  };
  from.addEventListener("change", save);
  askFirst.addEventListener("change", save);
  if (state.me) {
    connection
      .request({ getProfile: { name: String(state.me.number) } })
      .then((reply) => {
        if (reply.name !== "profile") return;
        const info = reply.body?.info ?? {};
        from.value = info.messagesFrom === "buddies" ? "buddies" : "everyone";
        askFirst.checked = info.requireAuthorization === true;
        from.disabled = false;
        askFirst.disabled = false;
      })
      .catch(() => {});
  }
  return [
    h("hr.settings-rule"),
    h("h3", {}, "Privacy"),
    h("label", {}, "Who can send me IMs", from),
    h("label.check", {}, askFirst, " Ask me before someone adds me to their buddy list"),
    status,
  ];
}

function settingsSections() {
  blockedListEl = blockedList();
  return [
    ...privacySection(),
    h("hr.settings-rule"),
    h("h3", {}, "Blocked"),
    blockedListEl,
    h("hr.settings-rule"),
    h("h3", {}, "Account"),
    h(
      "div.blocked-row.account-row",
      {},
      h("button.button", { type: "button", onclick: () => openChangePassword() }, "Change Password…"),
      h("button.button.danger", { type: "button", onclick: () => openDeleteAccount() }, "Delete Account…"),
    ),
  ];
}

// ---- Loading the module -----------------------------------------------------------------------

hooks.onMessage.push((frame) => {
  if (frame.name === "adminWaiting") waiting(frame.body ?? {});
});
hooks.onMessage.push((frame) => {
  const body = frame.body ?? {};
  switch (frame.name) {
    case "blocked":
      blockedChanged(body.list);
      break;
    case "buddyRequests":
      requestsChanged(body.list);
      break;
    case "buddyRequestAnswered":
      requestAnswered(body);
      break;
    case "error":
      if (frame.re == null && (body.code === "operatorNotice" || body.code === "announcement")) notice(body.message);
      break;
    default:
      break;
  }
});
hooks.personMenu.push(({ name, evidence, source }) => [
  isBlocked(name)
    ? { label: `Unblock ${name}`, action: () => unblock(name) }
    : { label: `Block ${name}`, action: () => block(name) },
  { label: `Report ${name}…`, action: () => openReport(name, evidence, source) },
]);
hooks.imDecorate.push(decorate);
hooks.openReport = openReport;
hooks.settingsSections.push(settingsSections);
connection.addEventListener("signedOff", () => {
  blockBanner = null;
  requestWaiting = false;
  requestDialog = null;
});
