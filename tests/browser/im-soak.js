// IMs both ways between two clients in Chromium through the local Kindrell server, while the
// server cuts their links and restarts (keeping its accounts and history, as a server with storage
// does). Used by the browser test (short) and by scripts/bench-im-soak (long).
import { aliceAndBobby, exposeState } from "./people-helpers.js";
import { random as seededRandom } from "../web/seeded-random.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Sends `count` IMs to `to`, one after another as a person typing fast would, each waiting for its
// answer and, while the link is down, for it to come back; a short pause now and then lets the page draw.
function startSending(page, to, tag, count) {
  return page.evaluate(
    async ([to, tag, count]) => {
      const app = await import("/app/app");
      const convo = app.openIM(to, true);
      for (let i = 0; i < count; i++) {
        while (app.connection.state !== "signedOn") await new Promise((resolve) => setTimeout(resolve, 20));
        await app.sendIM(convo, to, `${tag} ${i}`, []);
        if (i % 25 === 24) await new Promise((resolve) => setTimeout(resolve, 5));
      }
    },
    [to, tag, count],
  );
}

const conversation = (page, name) =>
  page.evaluate((key) => {
    const convo = window.kindrellState.conversations.get(key);
    return (convo?.lines ?? []).map((l) => ({ mine: l.from !== convo.title, text: l.text, delivery: l.delivery ?? null, id: l.serverId ?? null }));
  }, `im:${name.toLowerCase()}`);

const linkState = (page) => page.evaluate(async () => (await import("/app/app")).connection.state);

// Restarts the server on the same port with everything it holds, as a killed server that is
// started again would: every socket drops at once.
async function restart(server) {
  const port = server.port;
  await server.close();
  await sleep(150);
  await server.listen(port, "127.0.0.1");
}

// What each side shows, checked against what the other sent and what the server took: returns a
// list of faults (empty when none was lost, doubled, or shown delivered without arriving).
function faults(sent, shown, accepted, who) {
  const out = [];
  const received = shown.filter((l) => !l.mine).map((l) => l.text);
  const seen = new Set();
  for (const text of received) {
    if (seen.has(text)) out.push(`${who} shows "${text}" twice`);
    seen.add(text);
  }
  for (const line of sent) {
    if ((line.delivery === "delivered" || line.delivery === "stored") && !seen.has(line.text)) {
      out.push(`"${line.text}" shown ${line.delivery} to its sender but ${who} never got it`);
    }
  }
  for (const text of accepted) if (!seen.has(text)) out.push(`"${text}" taken by the server but lost before ${who}`);
  return out;
}

export async function imSoak(browser, { perSide = 1000, seed = 7, log = () => {} } = {}) {
  const { server, alice, bobby } = await aliceAndBobby(browser);
  const random = seededRandom(seed);
  const started = Date.now();
  let cuts = 0;
  let restarts = 0;
  try {
    for (const page of [alice, bobby]) await exposeState(page);

    let sending = true;
    const sends = Promise.all([startSending(alice, "Bobby", "a", perSide), startSending(bobby, "Alice", "b", perSide)]).finally(() => {
      sending = false;
    });
    // A link is cut or the server restarted every 0.8–2.5 s, and also each time about a tenth of
    // the IMs has gone through, so a fast machine that sends them all in seconds still meets some.
    const taken = () => (server.imHistory ?? []).length;
    const step = (2 * perSide) / 10;
    while (sending) {
      const until = Date.now() + 800 + random() * 1700;
      const next = taken() + step * (0.5 + random());
      while (sending && Date.now() < until && taken() < next) await sleep(20);
      if (!sending) break;
      const roll = random();
      if (roll < 0.2) {
        restarts += 1;
        await restart(server);
      } else {
        cuts += 1;
        server.drop(roll < 0.6 ? "Alice" : "Bobby");
      }
    }
    await sends;

    // Everything settles once both are signed on again and each catch-up is merged.
    const end = Date.now() + 60000;
    let problems;
    let lines;
    for (;;) {
      const states = await Promise.all([alice, bobby].map(linkState));
      lines = { alice: await conversation(alice, "Bobby"), bobby: await conversation(bobby, "Alice") };
      const accepted = (from) => (server.imHistory ?? []).filter((m) => m.from === from).map((m) => m.text);
      problems = [
        ...faults(lines.alice.filter((l) => l.mine), lines.bobby, accepted("Alice"), "Bobby"),
        ...faults(lines.bobby.filter((l) => l.mine), lines.alice, accepted("Bobby"), "Alice"),
      ];
      if (states.every((s) => s === "signedOn") && !problems.length) break;
      if (Date.now() > end) break;
      await sleep(250);
    }
    // A text counts once: a send that failed with the link may come back delivered with the history.
    const count = (side, delivery) => new Set(lines[side].filter((l) => l.mine && l.delivery === delivery).map((l) => l.text)).size;
    const result = {
      perSide,
      seconds: (Date.now() - started) / 1000,
      cuts,
      restarts,
      delivered: count("alice", "delivered") + count("bobby", "delivered"),
      stored: count("alice", "stored") + count("bobby", "stored"),
      failed: count("alice", "failed") + count("bobby", "failed"),
      received: lines.alice.filter((l) => !l.mine).length + lines.bobby.filter((l) => !l.mine).length,
      problems,
      // A retry while the server is down is refused, and one that meets a cut or a stopping
      // server mid-handshake is reset or closed before its answer; one whose connection the
      // closing listener took but never accepted is reset before the engine has looked at it
      // (not connected). The engine says so on the console.
      pageErrors: [...alice.problems, ...bobby.problems].filter(
        (p) =>
          !p.includes("ERR_CONNECTION_REFUSED") &&
          !/WebSocket connection to '[^']*' failed: Error in connection establishment: net::ERR_SOCKET_NOT_CONNECTED/.test(p) &&
          !/WebSocket handshake: net::ERR_CONNECTION_RESET/.test(p) &&
          !/WebSocket connection to '[^']*' failed: Connection closed before receiving a handshake response/.test(p),
      ),
    };
    log(result);
    await alice.context().close();
    await bobby.context().close();
    return result;
  } finally {
    await server.close();
  }
}
