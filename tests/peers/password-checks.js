// Password hashes for the local Kindrell server, scheduled so that guessing holds up nobody else.
//
// A hash takes tens of milliseconds on a worker thread, and only two run at once (each holds
// 16 MB; the other worker threads stay free for files and names). What waits for a place waits in
// a line of its own: one per account, one for sign-ups. The lines take turns, and a line whose
// account has no wrong password lately goes before those that have, so a sign-on for an account
// nobody is guessing waits for the hashes already running and little else, however many sockets
// guess at other accounts.
//
// Guesses are limited as well: wrong passwords are counted for each account and for each source
// address, and past either budget a check is refused before it is hashed. A source past its budget
// may still try an account that has had no wrong password lately: every local program signs on
// from 127.0.0.1, and the person whose account is not being guessed should still get in.
import { Refusal } from "./kindrell-server.js";

const HASHING_AT_ONCE = 2;
// Checks that may wait in one account's line; more are refused at once.
export const LINE_LIMIT = 32;
// Wrong passwords allowed for each account and each source; each budget drains one a `DRAIN_MS`.
export const ACCOUNT_BUDGET = 10;
export const SOURCE_BUDGET = 30;
const DRAIN_MS = 60 * 1000;

export const TOO_MANY = "tooManyAttempts";
const ACCOUNT_REFUSAL = "Too many wrong passwords for this screen name. Wait a few minutes and try again.";
const SOURCE_REFUSAL = "Too many wrong passwords from this computer. Wait a few minutes and try again.";

let hashing = 0;
// Line key -> waiting jobs, in the order the lines take turns.
const lines = new Map();

// Runs `work` (giving a promise) once a hashing place is free, in the line `key`. `urgent()` says,
// when the place comes, whether the line goes before those that are not.
export function hashTurn(key, work, { urgent = () => false, limit = Infinity } = {}) {
  const line = lines.get(key) ?? [];
  if (line.length >= limit) return Promise.reject(new Refusal(TOO_MANY, ACCOUNT_REFUSAL));
  const done = new Promise((resolve, reject) => line.push({ work, urgent, resolve, reject }));
  lines.set(key, line);
  startNext();
  return done;
}

function startNext() {
  while (hashing < HASHING_AT_ONCE && lines.size) {
    let key;
    for (const [k, line] of lines) {
      if (line[0].urgent()) {
        key = k;
        break;
      }
    }
    key ??= lines.keys().next().value;
    const line = lines.get(key);
    const job = line.shift();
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

// Wrong passwords lately, for each account and each source: leaky buckets that drain one every
// `DRAIN_MS`, so a budget refills within minutes once the guessing stops.
export class Guesses {
  constructor({ now = Date.now } = {}) {
    this.now = now;
    this.accounts = new Map(); // account number -> {level, at}
    this.sources = new Map(); // address -> {level, at}
    // Checks being hashed, by account number and by address: each may yet prove wrong.
    this.hashing = new Map();
  }

  level(map, key) {
    const entry = map.get(key);
    if (!entry) return 0;
    const level = entry.level - (this.now() - entry.at) / DRAIN_MS;
    if (level > 0) return level;
    map.delete(key);
    return 0;
  }

  // Whether the account has had no wrong password lately.
  clean(account) {
    return this.level(this.accounts, account.number) === 0;
  }

  // The refusal of a check of `account`'s password from `source` (absent for a socket already
  // signed on), or null when it may be hashed. The checks being hashed count as wrong until known.
  refusal(account, source) {
    const level = this.level(this.accounts, account.number);
    if (level + this.inFlight(account.number) >= ACCOUNT_BUDGET) return new Refusal(TOO_MANY, ACCOUNT_REFUSAL);
    if (source !== undefined && level > 0 && this.level(this.sources, source) + this.inFlight(`@${source}`) >= SOURCE_BUDGET) {
      return new Refusal(TOO_MANY, SOURCE_REFUSAL);
    }
    return null;
  }

  inFlight(key) {
    return this.hashing.get(key) ?? 0;
  }

  // A check is being hashed; `done(right)` once it is known.
  started(account, source) {
    const keys = source === undefined ? [account.number] : [account.number, `@${source}`];
    for (const k of keys) this.hashing.set(k, this.inFlight(k) + 1);
    return (right) => {
      for (const k of keys) {
        if (this.inFlight(k) > 1) this.hashing.set(k, this.inFlight(k) - 1);
        else this.hashing.delete(k);
      }
      if (right) return;
      this.add(this.accounts, account.number);
      if (source !== undefined) this.add(this.sources, source);
    };
  }

  add(map, key) {
    const level = this.level(map, key);
    map.delete(key);
    map.set(key, { level: level + 1, at: this.now() });
    // Past 10,000 keys the thousand changed longest ago go, most likely drained by then (the map
    // is in the order of change).
    if (map.size > 10000) for (const k of [...map.keys()].slice(0, 1000)) map.delete(k);
  }
}
