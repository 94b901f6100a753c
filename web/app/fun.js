// The small fun rules: emoticons shown as emoji, "/me" actions and the balloon prefixes of chat
// rooms. They change only how a message is drawn; the text sent and saved stays as typed.

const GROUPS = [
  ["🙂", [":-)", ":)"]],
  ["😉", [";-)", ";)"]],
  ["🙁", [":-(", ":("]],
  ["😢", [":'("]],
  ["😄", [":-D", ":D"]],
  ["😆", ["XD", "xD"]],
  ["😛", [":-P", ":P", ":-p", ":p"]],
  ["😮", [":-O", ":O", ":-o", ":o"]],
  ["😎", ["B-)", "8-)"]],
  ["😕", [":-/"]],
  ["😐", [":-|", ":|"]],
  ["😘", [":-*", ":*"]],
  ["\u2764\uFE0F", ["<3"]],
  ["💔", ["</3"]],
  ["😠", [">:("]],
  ["😇", ["O:-)", "O:)"]],
  ["😊", ["^_^"]],
  ["😑", ["-_-"]],
  ["😳", ["o_O", "O_o"]],
];

// Emoticon -> emoji; case-sensitive. A Map, so words such as "constructor" are never found.
export const EMOTICONS = new Map(GROUPS.flatMap(([emoji, keys]) => keys.map((key) => [key, emoji])));

const TRAIL = new Set([".", ",", "!", "?"]);
const LONGEST = Math.max(...[...EMOTICONS.keys()].map((key) => key.length));

// Splits a word into what may be an emoticon and the trailing . , ! ? after it. One pass back
// from the end: a word of a million dots costs a million steps, not a million squared.
function stripTail(word) {
  let end = word.length;
  while (end > 1 && TRAIL.has(word[end - 1]) && !(end <= LONGEST && EMOTICONS.has(word.slice(0, end)))) end--;
  return { head: word.slice(0, end), tail: word.slice(end) };
}

export function applyEmoticons(text) {
  return String(text ?? "")
    .split(/(\s+)/)
    .map((chunk) => {
      if (!chunk || /^\s/.test(chunk)) return chunk;
      const { head, tail } = stripTail(chunk);
      return EMOTICONS.has(head) ? EMOTICONS.get(head) + tail : chunk;
    })
    .join("");
}

const BALLOON_KINDS = { "^": "sticky", "!": "shout", ":": "think" };

export function balloon(text) {
  const whole = String(text ?? "");
  const kind = BALLOON_KINDS[whole[0]];
  if (!kind) return { kind: "say", text: whole };
  const { head } = stripTail(whole.split(/\s/)[0]);
  const rest = whole.slice(1).trim();
  if (EMOTICONS.has(head) || !rest) return { kind: "say", text: whole };
  return { kind, text: rest };
}

export function emoteAction(text) {
  return typeof text === "string" && text.startsWith("/me ") && text.length > 4 ? text.slice(4) : null;
}
