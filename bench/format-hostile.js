// Finding links in and drawing one hostile message of 1 MB, timed in Chromium on the real page
// helpers: the texts that froze the page for tens of seconds while link finding and drawing grew
// with the square of the length. Each figure is one message, drawn into the page and laid out.
// Run it at two sizes to see the growth: scripts/bench-format-hostile 524288, then without.
import { launchBrowser, newPage, serveWeb, blankPath } from "../tests/browser/harness.js";

const size = Number(process.argv[2]) || 1 << 20;

const web = await serveWeb();
const browser = await launchBrowser();
try {
  const page = await newPage(browser, { viewport: { width: 1000, height: 700 } });
  await page.goto(web.url + blankPath);
  const rows = await page.evaluate(async (size) => {
    const format = await import("/app/format");
    const { applyEmoticons } = await import("/app/fun");
    const fill = (head, unit) => head + unit.repeat(Math.ceil((size - head.length) / unit.length)).slice(0, size - head.length);
    const texts = {
      'link then ")"': fill("http://a", ")"),
      'link then "."': fill("http://a", "."),
      "link then ()": fill("http://a/", "()"),
      "short links": fill("", "http://a.b/ "),
      "links with marks": fill("", "www.a.b/_x_ *y* "),
      "openers without closers": fill("", "*a "),
    };
    const spans = Array.from({ length: 100 }, (_, k) => ({ from: k * 997, to: k * 997 + 500, color: "#00aa00", back: "#ffffcc" }));
    const ms = (fn) => {
      const start = performance.now();
      fn();
      return Math.round(performance.now() - start);
    };
    const out = [];
    for (const [name, text] of Object.entries(texts)) {
      const row = { text: name, units: text.length };
      row.webLinks = ms(() => format.webLinks(text));
      for (const [label, style] of [["draw plain", null], ["draw 100 spans", { color: "#3355ff", spans }]]) {
        row[label] = ms(() => {
          const el = format.renderText(text, style, { linked: true, decorate: applyEmoticons });
          document.body.replaceChildren(el);
          void document.body.offsetHeight;
        });
      }
      row.links = format.webLinks(text).length;
      out.push(row);
    }
    document.body.replaceChildren();
    return out;
  }, size);
  console.log(`one message of ${size} UTF-16 units in Chromium, ms (draw = renderText with links and emoticons, appended and laid out)`);
  const columns = ["text", "units", "links", "webLinks", "draw plain", "draw 100 spans"];
  console.log(columns.join("\t"));
  for (const row of rows) console.log(columns.map((c) => row[c]).join("\t"));
} finally {
  await browser.close();
  await web.close();
}
