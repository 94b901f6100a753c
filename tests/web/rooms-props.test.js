// Props without a page: slot rules, wearing an offer, what the occupant menu offers; and the local
// server's uploads and wardrobe over real sockets, where parts belong to the connection that sent them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { Connection } from "/app/connection";
import {
  INSTEAD,
  PROP_IDEAS,
  SPOTS,
  addSlot,
  chooseWhere,
  firstGrapheme,
  itemTitle,
  nameFromFile,
  offerWhat,
  offers,
  takeOffPicture,
  wearOffered,
  whereOf,
  withSize,
} from "../../web/app/rooms-props-logic.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";

globalThis.WebSocket ??= WebSocket;

test("slots: each new one at the first free spot, at most three, one covering at a time", () => {
  assert.equal(PROP_IDEAS.length, 20);
  let slots = [];
  for (const emoji of ["🎩", "👑", "🎸", "🍕"]) slots = addSlot(slots, { emoji });
  assert.deepEqual(slots.map(whereOf), ["On head", "On face", "Left hand"]);
  // Taking off the first frees its spot for the next.
  slots = addSlot(slots.slice(1), { emoji: "🍕" });
  assert.deepEqual(slots.map((s) => `${s.emoji} ${whereOf(s)}`), ["👑 On face", "🎸 Left hand", "🍕 On head"]);

  slots = chooseWhere(slots, 0, INSTEAD);
  assert.deepEqual([slots[0].covers, slots[0].x, slots[0].y], [true, 0, 0]);
  slots = chooseWhere(slots, 1, INSTEAD);
  assert.deepEqual(slots.map(whereOf), ["On face", INSTEAD, "On head"]);
  assert.equal(slots[0].covers, undefined);
  slots = chooseWhere(slots, 1, "Floating");
  assert.deepEqual(slots.map(whereOf), ["On face", "Floating", "On head"]);
  assert.equal(slots.some((s) => s.covers), false);
  // A covering slot leaves its spot free; a place near a spot shows as that spot.
  assert.equal(addSlot([{ emoji: "a", covers: true, x: 0, y: 0 }], { emoji: "b" })[1].y, SPOTS[0].y);
  assert.equal(whereOf({ x: 0.755, y: 0.345 }), "Right hand");
  assert.equal(whereOf({ x: 0.3, y: 0.3 }), "");

  assert.deepEqual(withSize({ emoji: "a", size: 2 }, "1"), { emoji: "a" });
  assert.deepEqual(withSize({ emoji: "a" }, "1.75"), { emoji: "a", size: 1.75 });
  assert.deepEqual(withSize({ emoji: "a" }, "9"), { emoji: "a", size: 2 });
  assert.deepEqual(takeOffPicture([{ emoji: "a", media: "m1" }, { emoji: "b" }, { emoji: "c", media: "m2" }], "m1").map((s) => s.emoji), ["b", "c"]);
});

test("an offered prop keeps your first two and takes the first spot they leave", () => {
  const three = [
    { emoji: "🎩", x: 0, y: -0.85 },
    { emoji: "🕶️", x: 0, y: -0.05 },
    { emoji: "🎸", x: -0.75, y: 0.35 },
  ];
  assert.deepEqual(wearOffered(three, { emoji: "🍕" }).map((p) => [p.emoji, p.x, p.y]), [
    ["🎩", 0, -0.85],
    ["🕶️", 0, -0.05],
    ["🍕", -0.75, 0.35],
  ]);
  assert.deepEqual(wearOffered([], { emoji: "🍕", media: "m" }), [{ emoji: "🍕", media: "m", x: 0, y: -0.85 }]);
  assert.deepEqual(offerWhat({ emoji: "🍕" }), { emoji: "🍕" });
  const what = offerWhat({ emoji: "⭐", media: { emoji: "🟩", name: "Lime", media: { id: "m", status: "approved", url: "/media/m.png" } } });
  assert.deepEqual([what.picture, what.name, what.emoji], ["/media/m.png", "Lime", "🟩"]);
});

test("the occupant menu offers worn emoji props and approved pictures; wardrobe words", () => {
  const wardrobe = [
    { emoji: "🟩", name: "Lime", media: { id: "a", status: "approved", url: "/media/a.png" } },
    { emoji: "🟥", media: { id: "b", status: "approved", url: "/media/b.png" } },
    { emoji: "⭐", name: "Wait", media: { id: "c", status: "waiting", previewURL: "/media/preview/c.png" } },
  ];
  const worn = [{ emoji: "👑", x: 0, y: 0 }, { emoji: "🟩", media: "a", url: "/media/a.png", x: 0, y: 0 }];
  assert.deepEqual(offers(worn, wardrobe), [
    { label: "Offer 👑", emoji: "👑" },
    { label: "Offer 🟩 Lime", emoji: "🟩", media: "a" },
    { label: "Offer 🟥 picture", emoji: "🟥", media: "b" },
  ]);
  assert.deepEqual(
    [...wardrobe, { emoji: "x", source: "starter", media: { status: "approved" } }, { emoji: "y", from: "Bob", media: { status: "approved" } }].map(itemTitle),
    ["Yours", "Yours", "Waiting for an operator's approval", "Everyone has this one", "From Bob"],
  );
  assert.equal(nameFromFile("My Cat.final.png"), "My Cat.final");
  assert.equal(nameFromFile(".hidden"), ".hidden");
  assert.equal(nameFromFile("a".repeat(40) + ".gif"), "a".repeat(24));
  assert.equal(firstGrapheme("❤️🔥"), "❤️");
  assert.equal(firstGrapheme("🇳🇴x"), "🇳🇴");
  assert.equal(firstGrapheme(""), "");
});

let server;
before(async () => {
  server = await startKindrellServer({ port: 0, capabilities: ["media"] });
  for (const name of ["Ada", "Bea"]) server.addAccount(name, "secret");
  addRoom(server, { name: "Hall" });
});
after(() => server.close());

async function signedOn(name) {
  const connection = new Connection(server.socketURL);
  await connection.signOn({ name, password: "secret" });
  return connection;
}

const part = (upload, index, count, bytes, kind = "prop") => ({
  uploadPart: { upload, index, count, kind, data: Buffer.from(bytes).toString("base64") },
});

test("the server: parts in order from the uploading connection only, pictures sniffed, wardrobes per account", async () => {
  const ada = await signedOn("Ada");
  const bea = await signedOn("Bea");
  try {
    const png = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex");
    const first = Buffer.concat([png, Buffer.alloc(32768 - png.length)]);
    assert.equal((await ada.request(part("u1", 0, 2, first))).name, "ok");
    // Someone else can't add to Ada's upload, and parts out of order end it.
    const stranger = await bea.request(part("u1", 1, 2, Buffer.alloc(10)));
    assert.equal(stranger.name, "error");
    const done = await ada.request(part("u1", 1, 2, Buffer.alloc(10)));
    assert.equal(done.name, "mediaUploaded");
    assert.deepEqual(Object.keys(done.body.media).sort(), ["id", "previewURL", "status"]);
    assert.equal(done.body.media.status, "waiting");
    assert.equal((await ada.request(part("u2", 1, 2, first))).body.code, "badRequest");
    assert.equal((await ada.request(part("u3", 0, 9, first))).body.code, "tooLarge");
    assert.equal((await ada.request(part("u4", 0, 33, first, "backdrop"))).body.code, "tooLarge");
    assert.equal((await ada.request(part("u5", 0, 1, Buffer.from("GIF8 but not really")))).body.code, "notAPicture");
    assert.equal((await ada.request({ uploadPart: { upload: "u6", index: 0, count: 1, kind: "song", data: "" } })).body.code, "badRequest");

    // Waiting pictures can't be worn, saved by someone else, or offered.
    const id = done.body.media.id;
    assert.equal((await bea.request({ saveProp: { media: id, emoji: "", name: "Mine" } })).name, "error");
    const saved = await ada.request({ saveProp: { media: id, emoji: "", name: "Dot" } });
    const own = saved.body.items.find((i) => i.media.id === id);
    assert.deepEqual([own.emoji, own.name, own.media.status], ["⭐", "Dot", "waiting"]);
    assert.equal(saved.body.items.filter((i) => i.source === "starter").length, 3);
    assert.equal((await ada.request({ setProps: { props: [{ emoji: "⭐", media: id, x: 0, y: 0 }] } })).body.code, "notApproved");
    assert.equal((await ada.request({ setProps: { props: [1, 2, 3, 4].map(() => ({ emoji: "a" })) } })).name, "error");
    // Bea can't accept what nobody offered her.
    assert.equal((await bea.request({ acceptProp: { from: "Ada", media: id } })).body.code, "noSuchOffer");
  } finally {
    ada.signOff();
    bea.signOff();
  }
});
