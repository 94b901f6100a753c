// Keys with values in the order they were last touched, at most `max` of them, the one touched
// longest ago let go first. A Map kept in that order (delete, then set) would do, but the engine
// leaves a Map's deleted entries in place until the Map fills, and finding its first entry walks
// past all of them: letting the oldest go one at a time through a storm of new names walked tens
// of thousands of dead entries each time. The order is kept beside the Map instead, in arrays
// whose entries for keys touched again since are skipped.
export class Recent {
  #max;
  #at = new Map(); // key -> its place in the order (#base counts the places dropped from the front)
  #keys = [];
  #values = [];
  #head = 0;
  #base = 0;

  constructor(max) {
    this.#max = max;
  }

  get size() {
    return this.#at.size;
  }

  has(key) {
    return this.#at.has(key);
  }

  get(key) {
    const at = this.#at.get(key);
    return at === undefined ? undefined : this.#values[at - this.#base];
  }

  // Keeps `key` (with `value`) as the newest; answers the key let go to make room, if one was.
  touch(key, value = true) {
    this.#at.set(key, this.#base + this.#keys.length);
    this.#keys.push(key);
    this.#values.push(value);
    let dropped;
    if (this.#at.size > this.#max) {
      dropped = this.#oldest();
      this.#at.delete(dropped);
    }
    // The places let go from the front are cut off with a copy alone, keeping the numbers; the
    // keys are numbered afresh only when most of the rest are old places of keys touched again.
    if (this.#head > 64 && this.#head * 2 > this.#keys.length) this.#dropFront();
    else if (this.#keys.length - this.#head > 2 * this.#at.size + 64) this.#rebuild();
    return dropped;
  }

  delete(key) {
    return this.#at.delete(key);
  }

  clear() {
    this.#at = new Map();
    this.#keys = [];
    this.#values = [];
    this.#head = 0;
    this.#base = 0;
  }

  #live(i) {
    return this.#at.get(this.#keys[i]) === this.#base + i;
  }

  #oldest() {
    while (!this.#live(this.#head)) this.#head += 1;
    const key = this.#keys[this.#head];
    this.#head += 1;
    return key;
  }

  #dropFront() {
    this.#keys = this.#keys.slice(this.#head);
    this.#values = this.#values.slice(this.#head);
    this.#base += this.#head;
    this.#head = 0;
  }

  // Only the live places, in order, numbered afresh.
  #rebuild() {
    const keys = [];
    const values = [];
    for (let i = this.#head; i < this.#keys.length; i++) {
      if (!this.#live(i)) continue;
      this.#at.set(this.#keys[i], keys.length);
      keys.push(this.#keys[i]);
      values.push(this.#values[i]);
    }
    this.#keys = keys;
    this.#values = values;
    this.#head = 0;
    this.#base = 0;
  }
}
