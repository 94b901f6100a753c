// Password hashes for the local Kindrell server, scheduled so that guessing holds up nobody else.
//
// A hash takes tens of milliseconds on a worker thread, and only two run at once (each holds
// 16 MB; the other worker threads stay free for files and names). What waits for a place waits in
// a line of its own: one per name, one for sign-ups. The lines take turns, and a line goes first by
// its head's priority: a check from someone signed on already, or from a device that has signed on
// to that account before, goes before every guess; a name nobody has got wrong lately goes before
// names being guessed at. However many names are guessed at, from however many addresses, a
// person's own device waits for the hashes already running and little else.
//
// Guesses are limited as well: wrong passwords are counted for each name (known or not, so that
// the answers never tell which names exist), each source address, each device that signed on
// before and each signed-on connection, and past a budget a check is refused before it is hashed.
// Only a stranger's guesses count against a name: a device the account has signed on from, and a
// connection signed on already, have budgets of their own, so guessing can't keep the person out
// of their own account or keep them from changing their password. A source past its budget may
// still try a name that has had no wrong password lately: every local program signs on from
// 127.0.0.1, and the person whose account is not being guessed should still get in.
import { Refusal } from "./kindrell-server.js";

const HASHING_AT_ONCE = 2;
// Checks that may wait in one name's line, and in all lines together; more are refused at once.
export const LINE_LIMIT = 32;
export const WAITING_LIMIT = 512;
// Wrong passwords allowed for each name, source, known device and connection; each budget drains
// one a `DRAIN_MS`.
export const ACCOUNT_BUDGET = 10;
export const SOURCE_BUDGET = 30;
export const DEVICE_BUDGET = 10;
const DRAIN_MS = 60 * 1000;
// Devices remembered for each account, the latest kept.
export const KNOWN_DEVICES = 20;

export const TOO_MANY = "tooManyAttempts";
const ACCOUNT_REFUSAL = "Too many wrong passwords for this screen name. Wait a few minutes and try again.";
const SOURCE_REFUSAL = "Too many wrong passwords from this computer. Wait a few minutes and try again.";
const OWN_REFUSAL = "Too many wrong passwords. Wait a few minutes and try again.";
const BUSY_REFUSAL = "The server is busy checking passwords. Try again in a moment.";

// Priorities of a check's turn.
export const OWN = 2; // signed on, or a device the account knows
export const CLEAN = 1; // a name nobody has got wrong lately
export const GUESS = 0;

let hashing = 0;
let waiting = 0;
// Line key -> waiting jobs, in the order the lines take turns.
const lines = new Map();

// Runs `work` (giving a promise) once a hashing place is free, in the line `key`. `priority()`
// says, when a place comes, how soon the line's head goes. A password `check` is refused at once
// past `LINE_LIMIT` jobs in its line, or, unless it is the person's own, past `WAITING_LIMIT` in
// all lines together; new passwords being hashed (sign-ups, changes) always wait their turn.
export function hashTurn(key, work, { priority = () => GUESS, check = false } = {}) {
  const line = lines.get(key) ?? [];
  if (check && line.length >= LINE_LIMIT) return Promise.reject(new Refusal(TOO_MANY, ACCOUNT_REFUSAL));
  if (check && waiting >= WAITING_LIMIT && priority() < OWN) return Promise.reject(new Refusal(TOO_MANY, BUSY_REFUSAL));
  const done = new Promise((resolve, reject) => line.push({ work, priority, resolve, reject }));
  waiting += 1;
  lines.set(key, line);
  startNext();
  return done;
}

function startNext() {
  while (hashing < HASHING_AT_ONCE && lines.size) {
    let key;
    let best = -1;
    for (const [k, line] of lines) {
      const priority = line[0].priority();
      if (priority > best) [key, best] = [k, priority];
      if (best === OWN) break;
    }
    const line = lines.get(key);
    const job = line.shift();
    waiting -= 1;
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

// Wrong passwords lately, by key (a name, `@address`, a known device, a connection): leaky buckets
// that drain one every `DRAIN_MS`, so a budget refills within minutes once the guessing stops.
//
// A check is described by `{name, source, device, connection}`: `name` the key of the name tried;
// `connection` set for a socket signed on to the account already; `device` set when the socket
// comes from a device the account has signed on from before; `source` its address otherwise.
export class Guesses {
  constructor({ now = Date.now } = {}) {
    this.now = now;
    this.buckets = new Map(); // key -> {level, at}
    // Checks being hashed, by key: each may yet prove wrong.
    this.hashing = new Map();
  }

  level(key) {
    const entry = this.buckets.get(key);
    if (!entry) return 0;
    const level = entry.level - (this.now() - entry.at) / DRAIN_MS;
    if (level > 0) return level;
    this.buckets.delete(key);
    return 0;
  }

  // The keys a check's wrong password counts against.
  keys(check) {
    if (check.connection !== undefined) return [`connection:${check.connection}`];
    if (check.device !== undefined) return [`device:${check.name}:${check.device}`];
    return check.source === undefined ? [`name:${check.name}`] : [`name:${check.name}`, `@${check.source}`];
  }

  priority(check) {
    if (check.connection !== undefined || check.device !== undefined) return OWN;
    return this.level(`name:${check.name}`) === 0 ? CLEAN : GUESS;
  }

  // The refusal of a check, or null when it may be hashed. The checks being hashed count as wrong
  // until known.
  refusal(check) {
    const [first, source] = this.keys(check);
    const spent = (key) => this.level(key) + (this.hashing.get(key) ?? 0);
    if (check.connection !== undefined) return spent(first) >= ACCOUNT_BUDGET ? new Refusal(TOO_MANY, OWN_REFUSAL) : null;
    if (check.device !== undefined) return spent(first) >= DEVICE_BUDGET ? new Refusal(TOO_MANY, OWN_REFUSAL) : null;
    if (spent(first) >= ACCOUNT_BUDGET) return new Refusal(TOO_MANY, ACCOUNT_REFUSAL);
    if (source !== undefined && this.level(first) > 0 && spent(source) >= SOURCE_BUDGET) return new Refusal(TOO_MANY, SOURCE_REFUSAL);
    return null;
  }

  // A check is being hashed; `done(right)` once it is known.
  started(check) {
    const keys = this.keys(check);
    for (const k of keys) this.hashing.set(k, (this.hashing.get(k) ?? 0) + 1);
    return (right) => {
      for (const k of keys) {
        const n = this.hashing.get(k) ?? 0;
        if (n > 1) this.hashing.set(k, n - 1);
        else this.hashing.delete(k);
      }
      if (!right) for (const k of keys) this.add(k);
    };
  }

  add(key) {
    const level = this.level(key);
    this.buckets.delete(key);
    this.buckets.set(key, { level: level + 1, at: this.now() });
    // Past 30,000 keys the three thousand changed longest ago go, most likely drained by then (the
    // map is in the order of change).
    if (this.buckets.size > 30000) for (const k of [...this.buckets.keys()].slice(0, 3000)) this.buckets.delete(k);
  }
}
