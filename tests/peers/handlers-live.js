// The local Kindrell server's handler for what a client shares as its activity: kept for the
// session on the account, never answered (it is a send). Tests push `buddyLive` themselves.
export const LIVE_HANDLERS = {
  setActivity(client, body) {
    const activity = body.activity;
    if (activity !== null && (typeof activity !== "object" || Array.isArray(activity))) return undefined;
    if (client.account) client.account.activity = activity;
    return undefined;
  },
};
