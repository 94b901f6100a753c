// Newcomers on the local Kindrell server: an account's first sign-on after signing up goes into
// "The Lobby", with its recovery code first (where the server offers recovery) and the interests
// to suggest. Finding people who share an interest and saving the interests picked (a partial
// profile update) are the features handlers' `searchMembers` and `setProfile`.
import { addRoom } from "./handlers-rooms.js";
import { newRecoveryCode } from "./handlers-recovery.js";

export const LOBBY = "The Lobby";
export const SUGGESTED_INTERESTS = Object.freeze(["Music", "Gaming", "Movies", "Anime", "Art", "Coding", "Books", "Sports"]);

// After the welcome of an account that has just signed up: once, and only where the server
// announces "newcomers".
export function newcomersAfterWelcome(client, account) {
  if (!account.newcomer) return;
  account.newcomer = false;
  if (!this.capabilities.includes("newcomers")) return;
  if (!this.rooms?.has(LOBBY.toLowerCase())) addRoom(this, { name: LOBBY, topic: "Say hi", scene: "lobby", category: "Hangouts" });
  if (this.capabilities.includes("recovery")) this.send(client, { recoveryCode: { code: newRecoveryCode(account) } });
  const interests = this.newcomerInterests ?? SUGGESTED_INTERESTS;
  this.send(client, { firstSignOn: interests ? { interests: [...interests] } : {} });
}
