// What the Invite a Friend dialog says, free of the page.
export const shortDate = (time, locale) =>
  new Date(time).toLocaleDateString(locale, { month: "short", day: "numeric", year: "numeric" });

export function countLine(remaining, refillsAt, locale) {
  const left = Number.isInteger(remaining) && remaining > 0 ? remaining : 0;
  if (left === 0) return `No invites left this month. More on ${shortDate(refillsAt, locale)}.`;
  return `${left} invite${left === 1 ? "" : "s"} left this month`;
}

export function inviteStatus(invite, locale) {
  switch (invite?.status) {
    case "used":
      return `Used by ${invite.usedBy || "someone"}`;
    case "cancelled":
      return "Cancelled";
    case "expired":
      return "Expired";
    default:
      return `Good until ${Number.isFinite(invite?.expiresAt) ? shortDate(invite.expiresAt, locale) : "used"}`;
  }
}

// The address to share: the server's own link, or its join page for the code.
export function inviteAddress(invite, origin) {
  if (typeof invite?.link === "string" && invite.link) return invite.link;
  return `${origin}/join/${encodeURIComponent(String(invite?.code ?? ""))}`;
}
