// Password hashes for the local Kindrell server, scheduled so that nobody's hash waits without
// bound behind anyone else's.
//
// A hash takes tens of milliseconds on a worker thread, and only two run at once (each holds
// 16 MB; the other worker threads stay free for files and names). What waits for a place waits by
// its kind, and the kinds take turns, one hash each: a person's own checks (from a connection
// signed on to the account, or from a device that has signed on to it before), new passwords
// (changes and the recovery page), sign-ups, and strangers' checks. Within a kind, each account
// (or, for sign-ups and strangers, each source address) has a line of its own and the lines take
// turns; every other strangers' turn goes to the line from the address that has asked least of
// late (wrong passwords lately and checks waiting), so that a person signing on from a new device
// goes before a flood from elsewhere. A person's own checks never share a line with strangers
// guessing at them.
//
// Guesses are limited as well: wrong passwords are counted for each name as it was written (a
// name, or a `#number`, counted apart so that the refusals never tell whose number is whose, nor
// which names exist), each source address, each known device, and each account's signed-on
// connections together; past a budget a check is refused before it is hashed, when it is asked
// and again when its turn comes (the checks being hashed count as wrong until known), so checks
// sent all at once get no more than the budget. A source past its budget for names being guessed
// at may still try a name nobody has got wrong lately (every local program signs on from
// 127.0.0.1), up to a larger budget for all names, which bounds a flood of names nobody has.
import { Refusal } from "./kindrell-server.js";

const HASHING_AT_ONCE = 2;
// Strangers' checks that may wait in all lines together; past it one is refused at once, unless
// its address has none waiting, up to twice as many. A person's own checks that may wait for one
// account.
export const WAITING_LIMIT = 512;
export const OWN_LIMIT = 64;
// Wrong passwords allowed for each name, each source at names being guessed at, each source at
// all names, each known device and each account's signed-on connections; each budget drains one
// a `DRAIN_MS`.
export const ACCOUNT_BUDGET = 10;
export const SOURCE_BUDGET = 30;
export const SOURCE_ALL_BUDGET = 100;
export const DEVICE_BUDGET = 10;
const DRAIN_MS = 60 * 1000;
// Accounts made from one address; the budget drains one a `SIGN_UP_DRAIN_MS`.
export const SIGN_UP_BUDGET = 20;
export const SIGN_UP_DRAIN_MS = 3 * 60 * 1000;
// Devices remembered for each account, the latest kept.
export const KNOWN_DEVICES = 20;

export const TOO_MANY = "tooManyAttempts";
const ACCOUNT_REFUSAL = "Too many wrong passwords for this screen name. Wait a few minutes and try again.";
const SOURCE_REFUSAL = "Too many wrong passwords from this computer. Wait a few minutes and try again.";
const OWN_REFUSAL = "Too many wrong passwords. Wait a few minutes and try again.";
const BUSY_REFUSAL = "The server is busy checking passwords. Try again in a moment.";
const SIGN_UP_REFUSAL = "Too many screen names were made from this computer lately. Wait a few minutes and try again.";

// The kinds of hash, in the order they take turns.
export const OWN = "own";
export const NEW_PASSWORD = "newPassword";
export const SIGN_UP = "signUp";
export const STRANGER = "stranger";
const KINDS = [OWN, NEW_PASSWORD, SIGN_UP, STRANGER];

let hashing = 0;
// Kind -> line key -> waiting jobs, the lines in the order they take turns.
const waitingByKind = new Map(KINDS.map((kind) => [kind, new Map()]));
let strangersWaiting = 0;
// The kind whose turn is next, and whether the next strangers' turn goes to the cleanest address.
let nextKind = 0;
let cleanestNext = true;

// Runs `work` (giving a promise) once a hashing place is free, as a hash of `kind` in the line
// `key`. For strangers, `rank()` says, when their turn comes, how wrong the line's address has
// been lately (lower goes first on every other turn). A check is refused at once past
// `WAITING_LIMIT` (a stranger's) or `OWN_LIMIT`.
export function hashTurn(kind, key, work, { rank = () => 0 } = {}) {
  const lines = waitingByKind.get(kind);
  const line = lines.get(key) ?? [];
  const full = kind === STRANGER
    ? strangersWaiting >= WAITING_LIMIT && (line.length || strangersWaiting >= 2 * WAITING_LIMIT)
    : kind === OWN && line.length >= OWN_LIMIT;
  if (full) return Promise.reject(new Refusal(TOO_MANY, BUSY_REFUSAL));
  const done = new Promise((resolve, reject) => line.push({ work, rank, resolve, reject }));
  if (kind === STRANGER) strangersWaiting += 1;
  lines.set(key, line);
  startNext();
  return done;
}

// The line whose turn it is among `lines`: the first, or on every other strangers' turn the one
// of the lowest rank, counting the checks waiting in it.
function pickLine(kind, lines) {
  let [key] = lines.keys();
  if (kind === STRANGER) {
    if (cleanestNext) {
      let best = Infinity;
      for (const [k, line] of lines) {
        const rank = line[0].rank() + line.length;
        if (rank < best) [key, best] = [k, rank];
        if (best <= 1) break;
      }
    }
    cleanestNext = !cleanestNext;
  }
  return key;
}

function startNext() {
  while (hashing < HASHING_AT_ONCE) {
    let kind = null;
    for (let i = 0; i < KINDS.length && !kind; i++) {
      const k = KINDS[(nextKind + i) % KINDS.length];
      if (waitingByKind.get(k).size) [kind, nextKind] = [k, (nextKind + i + 1) % KINDS.length];
    }
    if (!kind) return;
    const lines = waitingByKind.get(kind);
    const key = pickLine(kind, lines);
    const line = lines.get(key);
    const job = line.shift();
    if (kind === STRANGER) strangersWaiting -= 1;
    // To the back: the lines take turns.
    lines.delete(key);
    if (line.length) lines.set(key, line);
    hashing += 1;
    Promise.resolve()
      .then(job.work)
      .then(job.resolve, job.reject)
      .finally(() => {
        hashing -= 1;
        startNext();
      });
  }
}

// Wrong passwords lately, by key (a name, `@address`, a known device, an account's connections),
// and accounts made lately by address: leaky buckets that drain one every `DRAIN_MS` (sign-ups:
// `SIGN_UP_DRAIN_MS`), so a budget refills within minutes once the guessing stops.
//
// A check is described by `{name, account, source, device, connection}`: `name` the key of the
// name as it was tried; `account` the key of the account it names, if any; `connection` set for a
// socket signed on to the account already; `device` set when the socket comes from a device the
// account has signed on from before; `source` its address otherwise.
export class Guesses {
  constructor({ now = Date.now } = {}) {
    this.now = now;
    this.buckets = new Map(); // key -> {level, at}
    // Checks being hashed and sign-ups under way, by key: each may yet count.
    this.pending = new Map();
  }

  level(key, drainMs = DRAIN_MS) {
    const entry = this.buckets.get(key);
    if (!entry) return 0;
    const level = entry.level - (this.now() - entry.at) / drainMs;
    if (level > 0) return level;
    this.buckets.delete(key);
    return 0;
  }

  spent(key, drainMs) {
    return this.level(key, drainMs) + (this.pending.get(key) ?? 0);
  }

  // The keys a check's wrong password counts against.
  keys(check) {
    if (check.connection) return [`signedOn:${check.account}`];
    if (check.device !== undefined) return [`device:${check.account}:${check.device}`];
    return check.source === undefined ? [`name:${check.name}`] : [`name:${check.name}`, `@${check.source}`];
  }

  // Where a check waits for its hash: the person's own checks by account, strangers' by address.
  turn(check) {
    if (check.connection || check.device !== undefined) return { kind: OWN, key: check.account };
    return { kind: STRANGER, key: check.source ?? "", rank: () => this.rank(check) };
  }

  // How soon a stranger's check goes on the cleanest-first turns: a name nobody has got wrong
  // lately before one being guessed at, then by the wrong passwords from its address.
  rank(check) {
    const source = check.source === undefined ? 0 : this.level(`@${check.source}`);
    return this.level(`name:${check.name}`) > 0 ? SOURCE_ALL_BUDGET + source : source;
  }

  // The refusal of a check, or null when it may be hashed. The checks being hashed count as wrong
  // until known.
  refusal(check) {
    const [first, source] = this.keys(check);
    if (check.connection) return this.spent(first) >= ACCOUNT_BUDGET ? new Refusal(TOO_MANY, OWN_REFUSAL) : null;
    if (check.device !== undefined) return this.spent(first) >= DEVICE_BUDGET ? new Refusal(TOO_MANY, OWN_REFUSAL) : null;
    if (this.spent(first) >= ACCOUNT_BUDGET) return new Refusal(TOO_MANY, ACCOUNT_REFUSAL);
    if (source === undefined) return null;
    const fromSource = this.spent(source);
    if (fromSource >= SOURCE_ALL_BUDGET || (this.level(first) > 0 && fromSource >= SOURCE_BUDGET)) return new Refusal(TOO_MANY, SOURCE_REFUSAL);
    return null;
  }

  // A check is being hashed; `done(wrong)` once it is known, or given up.
  started(check) {
    return this.hold(this.keys(check));
  }

  // The refusal of a sign-up from `source`, or null.
  signUpRefusal(source) {
    return this.spent(`made@${source}`, SIGN_UP_DRAIN_MS) >= SIGN_UP_BUDGET ? new Refusal(TOO_MANY, SIGN_UP_REFUSAL) : null;
  }

  // A sign-up from `source` is under way; `done(made)` once it is known.
  signingUp(source) {
    return this.hold([`made@${source}`]);
  }

  hold(keys) {
    for (const k of keys) this.pending.set(k, (this.pending.get(k) ?? 0) + 1);
    let held = true;
    return (counted) => {
      if (!held) return;
      held = false;
      for (const k of keys) {
        const n = this.pending.get(k) ?? 0;
        if (n > 1) this.pending.set(k, n - 1);
        else this.pending.delete(k);
      }
      if (counted) for (const k of keys) this.add(k);
    };
  }

  add(key) {
    const drainMs = key.startsWith("made@") ? SIGN_UP_DRAIN_MS : DRAIN_MS;
    const level = this.level(key, drainMs);
    this.buckets.delete(key);
    this.buckets.set(key, { level: level + 1, at: this.now() });
    // Past 30,000 keys the three thousand changed longest ago go, most likely drained by then (the
    // map is in the order of change).
    if (this.buckets.size > 30000) for (const k of [...this.buckets.keys()].slice(0, 3000)) this.buckets.delete(k);
  }
}
