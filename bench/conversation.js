// Appending lines to one conversation, timed in Chromium against the local server: the real page,
// signed on, with one IM pane in front. Lines are a mix of plain, styled, your own (delivered)
// and action lines, as a long chat has them.
import { startKindrellServer } from "../tests/peers/kindrell-server.js";
import { launchBrowser, newPage } from "../tests/browser/harness.js";

const total = Number(process.argv[2]) || 10000;
const chunk = 1000;
const live = 200; // lines then arriving one task at a time, as socket messages do

const server = await startKindrellServer();
server.addAccount("Alice", "password");
server.addAccount("Bob", "password");
const browser = await launchBrowser();
try {
  const page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", "Alice");
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForSelector("#app:not(.hidden)");
  const result = await page.evaluate(
    async ({ total, chunk, live, extraCSS }) => {
      const app = await import("/app/app");
      if (extraCSS) {
        const sheet = new CSSStyleSheet();
        sheet.replaceSync(extraCSS);
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      }
      const convo = app.openIM("Bob", true);
      const style = { color: "#3355ff", spans: [{ from: 0, to: 5, color: "#cc0000", size: "large" }] };
      const line = (i) => {
        switch (i % 4) {
          case 0:
            return { from: "Bob", text: `line ${i}: hello there, how is it going?`, kind: "message" };
          case 1:
            return { from: "Bob", text: `Hello *world* ${i} :) see www.example.com`, kind: "message", style };
          case 2:
            return { from: "Alice", text: `my answer ${i}`, kind: "message", delivery: "delivered" };
          default:
            return { from: "Bob", text: `/me waves ${i}`, kind: "message", style };
        }
      };
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const chunks = [];
      const started = performance.now();
      for (let done = 0; done < total; done += chunk) {
        const t0 = performance.now();
        for (let i = done; i < Math.min(total, done + chunk); i++) app.addLine(convo, line(i));
        const t1 = performance.now();
        await frame();
        chunks.push({ append: t1 - t0, withFrame: performance.now() - t0 });
      }
      const elapsed = performance.now() - started;
      // One more line at the end of the full log, laid out: what a new message costs then.
      const t0 = performance.now();
      app.addLine(convo, line(1));
      void convo.logEl.scrollHeight;
      const lastLine = performance.now() - t0;
      // Then lines one task at a time, as socket messages come: the work of adding each and
      // laying the page out again, between frames.
      let work = 0;
      let script = 0;
      for (let i = 0; i < live; i++) {
        await frame();
        const t = performance.now();
        app.addLine(convo, line(i));
        script += performance.now() - t;
        void convo.logEl.scrollHeight;
        work += performance.now() - t;
      }
      const oneByOne = work / live;
      const scriptPart = script / live;
      return {
        lines: convo.lines.length,
        elapsed,
        chunks,
        lastLine,
        oneByOne,
        scriptPart,
        atBottom: convo.logEl.scrollHeight - convo.logEl.scrollTop - convo.logEl.clientHeight < 40,
        heap: performance.memory ? performance.memory.usedJSHeapSize : null,
        nodes: document.getElementsByTagName("*").length,
      };
    },
    { total, chunk, live, extraCSS: process.env.BENCH_CSS || "" },
  );
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(`Appended ${total} lines to one conversation in ${ms(result.elapsed)} ` +
    `(${((result.elapsed * 1000) / total).toFixed(1)} µs a line, frames included)`);
  result.chunks.forEach((c, i) =>
    console.log(`  lines ${i * chunk + 1}-${(i + 1) * chunk}: append ${ms(c.append)}, with the frame ${ms(c.withFrame)}`),
  );
  console.log(`One more line after that, laid out: ${ms(result.lastLine)}`);
  console.log(`Then ${live} lines one task at a time: ${ms(result.oneByOne)} a line to add and lay out, ` +
    `of which ${ms(result.scriptPart)} adding and drawing the line`);
  console.log(`Log kept at the bottom: ${result.atBottom}`);
  if (result.heap) console.log(`JS heap in use: ${(result.heap / 1048576).toFixed(1)} MiB; elements on the page: ${result.nodes}`);
  if (page.problems.length) console.log(`Page problems: ${page.problems.join("; ")}`);
} finally {
  await browser.close();
  await server.close();
}
