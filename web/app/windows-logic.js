// Conversation and dialog windows without a page: the label a window goes by, and the queue that
// makes window changes one at a time.

// "{kind}-{rest of the key}" with every character other than a-z and 0-9 written as "_{code
// point in hex}_", so "_" itself becomes "_5f_" and no two keys share a label. Characters are
// taken by code point, so an emoji is one "_1f600_", not two halves of a pair.
export function windowLabel(key) {
  const text = String(key ?? "");
  const colon = text.indexOf(":");
  const kind = colon < 0 ? text : text.slice(0, colon);
  const rest = colon < 0 ? "" : text.slice(colon + 1);
  let out = "";
  for (const ch of rest) out += /^[a-z0-9]$/.test(ch) ? ch : `_${ch.codePointAt(0).toString(16)}_`;
  return `${kind}-${out}`;
}

// One change at a time: each task starts when the one before has settled; a failing task is
// swallowed so the chain goes on.
export function changeQueue() {
  let tail = Promise.resolve();
  return {
    push(task) {
      const run = tail.then(task).catch(() => {});
      tail = run;
      return run;
    },
  };
}
