// Recovery codes, classic passwords and invites on the local server, and its "/recover" and
// "/join/" pages. Codes and classic passwords are kept only as hashes; each code works once.
import crypto from "node:crypto";
import { Refusal, digest } from "./kindrell-server.js";

// The gateway's ports, as a real server would announce them.
export const CLASSIC_PORTS = Object.freeze({ oscarPort: 5190, tocPort: 9898 });

const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

function randomText(length) {
  const bytes = crypto.randomBytes(length);
  return [...bytes].map((b) => ALPHABET[b % ALPHABET.length]).join("");
}

const normalCode = (text) => String(text ?? "").toUpperCase().replace(/[^A-Z0-9]/g, "");

// A new code for the account, replacing any old one: the code in the clear is given once.
export function newRecoveryCode(account) {
  const raw = randomText(16);
  account.recoveryHash = digest(raw);
  return raw.match(/.{4}/g).join("-");
}

async function checkedPassword(server, client, password) {
  if (!(await server.checkPassword(client.account, password, { client }))) {
    throw new Refusal("badPassword", "That password isn't right.");
  }
}

function classicInfo(account, extra = {}) {
  return { classicPassword: { ...(account.classicMade ? { made: account.classicMade } : {}), ...CLASSIC_PORTS, ...extra } };
}

// Invites a member may make each month, and how long each one works.
export const INVITES_PER_MONTH = 3;
const INVITE_DAYS = 30;
const DAY = 24 * 60 * 60 * 1000;

function nextMonth(now = new Date()) {
  return Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 1, 1);
}

// The account's invites as the client sees them; a code the server's sign-up took is used.
function myInvites(server, account) {
  const made = account.invitesMade ?? [];
  const now = Date.now();
  const list = made.map((invite) => {
    let status = invite.status;
    if (status === "available" && !server.invites.has(invite.code)) status = "used";
    else if (status === "available" && invite.expiresAt < now) status = "expired";
    return { code: invite.code, status, expiresAt: invite.expiresAt };
  });
  const month = (time) => new Date(time).toISOString().slice(0, 7);
  const thisMonth = made.filter((invite) => month(invite.madeAt) === month(now)).length;
  return { list, remaining: Math.max(0, INVITES_PER_MONTH - thisMonth), refillsAt: nextMonth() };
}

export const RECOVERY_HANDLERS = {
  getInvites(client) {
    this.send(client, { myInvites: myInvites(this, client.account) });
  },

  createInvite(client) {
    const account = client.account;
    if (myInvites(this, account).remaining <= 0) throw new Refusal("noInvites", "No invites left this month.");
    const raw = randomText(8);
    const code = `KINA-${raw.slice(0, 4)}-${raw.slice(4)}`;
    (account.invitesMade ??= []).push({ code, status: "available", madeAt: Date.now(), expiresAt: Date.now() + INVITE_DAYS * DAY });
    this.invites.add(code);
    return { myInvites: myInvites(this, account) };
  },

  cancelInvite(client, body) {
    const code = String(body.code ?? "");
    const invite = (client.account.invitesMade ?? []).find((i) => i.code === code);
    if (!invite || invite.status !== "available") return;
    invite.status = "cancelled";
    this.invites.delete(code);
    this.send(client, { myInvites: myInvites(this, client.account) });
  },


  async makeRecoveryCode(client, body) {
    await checkedPassword(this, client, body.password);
    return { recoveryCode: { code: newRecoveryCode(client.account) } };
  },

  getClassicPassword(client) {
    return classicInfo(client.account);
  },

  async makeClassicPassword(client, body) {
    await checkedPassword(this, client, body.password);
    const password = randomText(12).toLowerCase();
    client.account.classicHash = digest(password);
    client.account.classicMade = Date.now();
    return classicInfo(client.account, { password });
  },

  revokeClassicPassword(client) {
    client.account.classicHash = null;
    client.account.classicMade = null;
    return classicInfo(client.account);
  },
};

// Whether a classic client's password would be let in.
export function classicPasswordWorks(account, password) {
  return Boolean(account.classicHash) && account.classicHash === digest(password);
}

function page(res, status, title, ...paragraphs) {
  const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  res.writeHead(status, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(`<!doctype html><meta charset="utf-8"><title>${escape(title)}</title><h1>${escape(title)}</h1>${paragraphs.join("")}`);
}

const FORM = `<form method="post" action="/recover">
<label>Screen name <input name="name" id="r-name" autocomplete="username"></label>
<label>Recovery code <input name="code" id="r-code" autocomplete="off"></label>
<label>New password <input name="password" id="r-password" type="password" autocomplete="new-password"></label>
<button id="r-submit">Set the new password</button></form>`;

async function formBody(req) {
  let text = "";
  for await (const chunk of req) {
    text += chunk;
    if (text.length > 10000) break;
  }
  return new URLSearchParams(text);
}

// The server's own pages for accounts, "/join/<code>" and "/recover": for the server's `extra`
// option (`this` is the server).
export async function accountPages(req, res) {
  const path = new URL(req.url, "http://x").pathname;
  if (path.startsWith("/join/")) {
    let code = "";
    try {
      code = decodeURIComponent(path.slice(6));
    } catch {
      code = "";
    }
    res.writeHead(302, { location: `/index.html?code=${encodeURIComponent(code)}` }).end();
    return true;
  }
  if (path !== "/recover") return false;
  if (req.method === "GET") {
    page(res, 200, "Forgot your password?", FORM);
    return true;
  }
  if (req.method !== "POST") {
    res.writeHead(405, { allow: "GET, POST" }).end();
    return true;
  }
  const form = await formBody(req);
  const account = this.findAccount(form.get("name") ?? "");
  const code = normalCode(form.get("code"));
  const password = form.get("password") ?? "";
  if (!account || !account.recoveryHash || !code || digest(code) !== account.recoveryHash) {
    page(res, 403, "Forgot your password?", "<p id=\"r-error\">That screen name and recovery code don't match.</p>", FORM);
    return true;
  }
  if (password.length < 4) {
    page(res, 400, "Forgot your password?", "<p id=\"r-error\">Pick a password of at least 4 characters.</p>", FORM);
    return true;
  }
  await this.setPassword(account, password);
  const next = newRecoveryCode(account);
  // The new code is shown only once: it is on disk before the page is.
  this.touch();
  await this.kept();
  page(res, 200, "Password changed", "<p>Sign on with your new password. Your old recovery code is used up; here is your new one, shown only now:</p>",
    `<p id="r-new-code">${next}</p>`);
  return true;
}
