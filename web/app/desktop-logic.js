// Pure helpers of the desktop module.
import { plain } from "./format";
import { customShown } from "./identity-logic";

// ---- Tray and toasts ----

// What the tray shows for you: the status picture's name and the tooltip. `me` is null when
// signed off. Appearing offline keeps your own status: only signing off shows "offline".
export function trayStatus(me, idle) {
  if (!me) return { status: "offline", tooltip: "Kindrell: signed off" };
  const away = me.status === "away";
  const status = away ? "away" : idle ? "idle" : me.custom?.busy ? "busy" : "online";
  const custom = customShown(me.custom);
  const shown = away
    ? "Away" + (me.awayMessage ? `: ${me.awayMessage}` : "")
    : custom || (idle ? "Idle" : "Available");
  const inner = me.invisible ? (shown === "Available" ? "Invisible" : `Invisible · ${shown}`) : shown;
  return { status, tooltip: `Kindrell: ${me.name} (${inner})` };
}

const sameName = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

// Whether a new line raises a toast. In an AIM conversation "you" are that account's screen name
// (`convo.me`), not your Kindrell name: an AIM buddy who happens to share your Kindrell name
// still gets a toast.
export function notification(convo, line, { me, looking }) {
  if (!convo || !line) return false;
  if (convo.kind !== "im" && convo.kind !== "aim") return false;
  if (line.kind !== "message" && line.kind !== "buzz") return false;
  if (line.quiet || line.offline) return false;
  const myName = convo.kind === "aim" && typeof convo.me === "string" ? convo.me : me;
  if (line.mine === true || sameName(line.from, myName)) return false;
  return !looking;
}

// A line as a toast's text.
export function toastBody(line) {
  if (line.kind === "buzz") return "BUZZ!!!";
  const text = String(line.text ?? "");
  if (text.startsWith("/me ") && text.length > 4) return `* ${line.from} ${plain(text.slice(4))}`;
  return plain(text);
}

// What a toast carries to route an answer back: another network's conversation key (those
// conversations answer through their own `reply`), else the buddy's screen name as shown.
export function toastConversation(convo) {
  return typeof convo.reply === "function" ? convo.key : convo.title;
}

// An AIM conversation key, "aim:{account id}:{buddy}", read apart; null for anything else.
export function aimKey(key) {
  const match = /^aim:([a-z0-9]+):(.+)$/.exec(String(key));
  return match ? { account: match[1], buddy: match[2] } : null;
}
