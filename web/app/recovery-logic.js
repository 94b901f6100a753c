// The reminder's timing and the classic gateway's address, free of the page.
export const PUT_OFF_MS = 30 * 24 * 60 * 60 * 1000;

export const putOffKey = (number) => `kindrell.recoveryPutOff.${number}`;

// Whether the reminder shows, given the stored put-off text: unreadable or absent counts as never.
export function reminderDue(stored, now) {
  const at = /^\d+$/.test(String(stored ?? "")) ? Number(stored) : 0;
  return now - at > PUT_OFF_MS;
}

// A code in the pieces it may break between, each hyphen kept with the group before it:
// "ABCD-EFGH" gives ["ABCD-", "EFGH"]. A code broken inside a group is easily copied wrong.
export function codeGroups(code) {
  return String(code ?? "").match(/[^-\s]+-?|[-\s]+/g) ?? [];
}

const port = (value) => (Number.isInteger(value) && value > 0 && value < 65536 ? value : null);

// Where classic clients connect: the host of the server's origin, with whatever ports are known.
export function classicAddress(info, origin, defaultHost = "this server") {
  let host = defaultHost;
  try {
    host = new URL(origin).hostname || defaultHost;
  } catch {
    host = defaultHost;
  }
  const oscar = port(info?.oscarPort);
  const toc = port(info?.tocPort);
  if (oscar && toc) return `${host}, port ${oscar} (or ${toc} for TOC clients like TiK)`;
  if (oscar || toc) return `${host}, port ${oscar ?? toc}`;
  return host;
}
