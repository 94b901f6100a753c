// The local Kindrell server sends what the client draws about people: activities and live
// alerts, renames that reach rooms and group chats with their waiting periods, emoji and icon
// changes in rooms, the profile's last-seen, badge and pending-picture fields, and blocks that
// hide the blocker everywhere alike. Over real sockets on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";
import { encodePNG } from "../peers/handlers-props.js";
import { RENAME_EVERY_MS } from "../peers/handlers-buddies.js";
import { connect } from "./bare-client.js";

let server;
before(async () => {
  server = await startKindrellServer({ port: 0, capabilities: ["buddies", "groupChats", "icons", "media"] });
});
after(() => server.close());

let serial = 0;
// Signs up a new member (names are unique per test run) and returns its socket.
async function member(prefix, { capabilities = ["liveAlerts"] } = {}) {
  const name = `${prefix}${++serial}`;
  const c = await connect(server.port);
  const reply = await c.request({ register: { name, password: "secret1", agreed: true, capabilities } });
  assert.equal(reply.welcome?.name, name);
  c.name = name;
  return c;
}

async function addBuddy(c, name) {
  c.send({ addBuddy: { name } });
  await c.next("buddies", (b) => b.list.some((p) => p.name === name));
}

async function block(c, name) {
  c.send({ block: { name } });
  await c.next("blocked", (b) => b.list.some((p) => p.name === name));
}

// Once each socket's ping is answered, everything the server sent it before has come.
const settle = (...clients) => Promise.all(clients.map((c) => c.request({ ping: {} })));

test("an activity goes out in presences; going live alerts buddies who take alerts and can see you", async () => {
  const ada = await member("Ada");
  const bob = await member("Bob");
  const cat = await member("Cat", { capabilities: [] });
  const dan = await member("Dan");
  for (const c of [bob, cat, dan]) await addBuddy(c, ada.name);
  await block(ada, dan.name);

  ada.send({ setActivity: { activity: { kind: "music", title: "Song", detail: "Band", extra: "x", url: "javascript:alert(1)" } } });
  const music = await bob.next("presence", (p) => p.buddy.activity?.title === "Song");
  assert.deepEqual(music.presence.buddy.activity, { kind: "music", title: "Song", detail: "Band" });
  const listed = await bob.request({ getProfile: { name: ada.name } });
  assert.equal(listed.error, undefined);

  const live = { kind: "live", title: "Speedrun", source: "Stream", url: "https://watch.example/ada" };
  ada.send({ setActivity: { activity: live } });
  assert.deepEqual((await bob.next("buddyLive")).buddyLive, { name: ada.name, activity: live });
  ada.send({ setActivity: { activity: { ...live, title: "Still live" } } });
  await bob.next("presence", (p) => p.buddy.activity?.title === "Still live");
  await settle(bob, cat, dan);
  const alerts = (c) => c.frames.filter((f) => f.buddyLive).length;
  assert.deepEqual([alerts(bob), alerts(cat), alerts(dan)], [1, 0, 0], "once per going live; not without the capability nor across a block");
  assert.equal(dan.frames.filter((f) => f.presence?.buddy.activity).length, 0, "a blocked member sees no activity");

  // The session ends and so does the activity.
  ada.close();
  await bob.next("presence", (p) => p.buddy.status === "offline");
  const back = await connect(server.port);
  await back.request({ signOn: { name: ada.name, password: "secret1" } });
  const again = await bob.next("presence", (p) => p.buddy.status === "online" && !p.buddy.activity);
  assert.equal(again.presence.buddy.activity, undefined);

  // Signing off ends it too: it is not there at the next sign-on.
  back.send({ setActivity: { activity: { kind: "game", title: "Hades" } } });
  await bob.next("presence", (p) => p.buddy.activity?.title === "Hades");
  const mark = bob.frames.length;
  back.send({ signOff: {} });
  await bob.next("presence", (p) => p.buddy.status === "offline", mark);
  const third = await connect(server.port);
  await third.request({ signOn: { name: ada.name, password: "secret1" } });
  const fresh = await bob.next("presence", (p) => p.buddy.status === "online", mark);
  assert.equal(fresh.presence.buddy.activity, undefined);
  for (const c of [third, bob, cat, dan]) c.close();
});

test("a rename re-keys the room and the group chat, reaches who shares them, and keeps its waiting periods", async () => {
  const ada = await member("Ada");
  const bob = await member("Bob");
  addRoom(server, { name: `Den${serial}` });
  const room = `Den${serial}`;
  await ada.request({ join: { room } });
  await bob.request({ join: { room } });
  const made = await ada.request({ createGroupChat: { members: [bob.name] } });
  const chat = made.groupChat.chat.id;
  await bob.next("groupChatInvite");
  await bob.request({ answerGroupChatInvite: { chat, accept: true } });

  const from = ada.name;
  const to = `Adele${serial}`;
  const reply = await ada.request({ rename: { name: to } });
  assert.equal(reply.nameChanged?.to, to);
  assert.deepEqual((await bob.next("renamed")).renamed.to, to, "Bob lists nobody, and still hears of it");

  ada.send({ say: { room, text: "still here" } });
  assert.equal((await bob.next("said", (s) => s.text === "still here")).said.from, to);
  ada.send({ move: { room, x: 0.5, y: 0.25 } });
  assert.equal((await bob.next("moved", (m) => m.y === 0.25)).moved.name, to);
  assert.equal((await ada.request({ sendToGroupChat: { chat, text: "hi" } })).error, undefined);
  assert.deepEqual(ada.frames.filter((f) => f.error), [], "no refusal after the rename");
  const occupants = (await bob.request({ join: { room } })).roomState.occupants.map((o) => o.name);
  assert.ok(occupants.includes(to) && !occupants.includes(from), occupants.join());

  // Case is free; a new name waits 30 days; the old name is held for its owner.
  assert.equal((await ada.request({ rename: { name: to.toUpperCase() } })).nameChanged?.to, to.toUpperCase());
  assert.equal((await ada.request({ rename: { name: `Other${serial}` } })).error?.code, "tooSoon");
  const taker = await connect(server.port);
  const taken = await taker.request({ register: { name: from, password: "secret1", agreed: true } });
  assert.equal(taken.error?.code, "nameTaken");
  const info = (await bob.request({ getProfile: { name: to } })).profile.info;
  assert.deepEqual(info.formerNames.map((f) => f.name), [from]);
  server.findAccount(to).renamedAt -= RENAME_EVERY_MS;
  assert.equal((await ada.request({ rename: { name: from } })).nameChanged?.to, from, "your own former name comes back to you");
  for (const c of [ada, bob, taker]) c.close();
});

test("emoji and icon changes reach the rooms, and occupants carry their icon", async () => {
  server.mediaScript = { autoApprove: true };
  const ada = await member("Ada");
  const bob = await member("Bob");
  const room = `Loft${serial}`;
  addRoom(server, { name: room });
  await ada.request({ join: { room } });
  await bob.request({ join: { room } });

  ada.send({ setAvatar: { avatar: "🦊" } });
  assert.deepEqual((await bob.next("avatarChanged")).avatarChanged, { room, name: ada.name, avatar: "🦊" });

  const data = encodePNG(16, () => [200, 40, 40, 255]).toString("base64");
  const upload = await ada.request({ uploadPart: { upload: "u1", kind: "icon", count: 1, index: 0, data } });
  const id = upload.mediaUploaded.media.id;
  await ada.request({ setIcon: { media: id } });
  const changed = (await bob.next("avatarChanged", (a) => a.icon)).avatarChanged;
  assert.match(changed.icon, new RegExp(`^/media/${id}\\.png$`));
  const state = await bob.request({ join: { room } });
  assert.equal(state.roomState.occupants.find((o) => o.name === ada.name).icon, changed.icon);
  assert.equal(ada.frames.filter((f) => f.avatarChanged).length, 0, "the one who changed it drew it already");
  server.mediaScript = {};
  for (const c of [ada, bob]) c.close();
});

test("profiles: last seen, the new-member badge, a waiting picture; a blocker shows offline everywhere alike", async () => {
  const ada = await member("Ada");
  const bob = await member("Bob");
  await addBuddy(bob, ada.name);

  const own = (await ada.request({ getProfile: { name: ada.name } })).profile.info;
  assert.deepEqual([own.newMember, own.newBadgeDays], [true, 14]);
  assert.equal((await bob.next("buddies", (b) => b.list.length === 1)).buddies.list[0].newMember, true);
  server.findAccount(ada.name).memberSince -= 15 * 86400000;
  const older = (await ada.request({ getProfile: { name: ada.name } })).profile.info;
  assert.deepEqual([older.newMember, older.newBadgeDays], [undefined, 14], "past its two weeks, still choosable");
  assert.equal((await ada.request({ setProfile: { newBadgeDays: 21 } })).profile.info.newMember, true);

  const data = encodePNG(16, () => [0, 0, 200, 255]).toString("base64");
  const upload = await ada.request({ uploadPart: { upload: "u2", kind: "icon", count: 1, index: 0, data } });
  await ada.request({ setIcon: { media: upload.mediaUploaded.media.id } });
  assert.equal((await ada.request({ getProfile: { name: ada.name } })).profile.info.iconPending, true);
  assert.equal((await bob.request({ getProfile: { name: ada.name } })).profile.info.iconPending, undefined);

  // Blocks: the blocked member's buddy list, Get Info and group chat all show the blocker offline.
  const made = await bob.request({ createGroupChat: { members: [ada.name] } });
  await ada.request({ answerGroupChatInvite: { chat: made.groupChat.chat.id, accept: true } });
  await bob.next("groupChat", (g) => g.chat.members.length === 2);
  const mark = bob.frames.length;
  await block(ada, bob.name);
  const seen = await bob.next("buddies", (b) => b.list[0]?.status === "offline");
  assert.equal(seen.buddies.list[0].status, "offline");
  assert.equal((await bob.request({ getProfile: { name: ada.name } })).profile.info.status, "offline");
  const view = (await bob.next("groupChat", (g) => g.chat.id === made.groupChat.chat.id, mark)).groupChat.chat;
  assert.equal(view.members.find((m) => m.name === ada.name).online, false);

  // Signing off leaves a last-seen time.
  const carl = await member("Carl");
  await addBuddy(carl, ada.name);
  const before = Date.now();
  ada.close();
  await carl.next("presence", (p) => p.buddy.name === ada.name && p.buddy.status === "offline");
  const gone = (await carl.request({ getProfile: { name: ada.name } })).profile.info;
  assert.equal(gone.status, "offline");
  assert.ok(gone.lastSeen >= before - 1000 && gone.lastSeen <= Date.now(), String(gone.lastSeen));
  for (const c of [bob, carl]) c.close();
});

test("a server with no rooms answers the directory with an empty list", async () => {
  const empty = await startKindrellServer({ port: 0 });
  try {
    empty.addAccount("Solo", "secret1");
    const c = await connect(empty.port);
    await c.request({ signOn: { name: "Solo", password: "secret1" } });
    assert.deepEqual((await c.request({ listRooms: {} })).rooms.list, []);
    c.close();
  } finally {
    await empty.close();
  }
});
