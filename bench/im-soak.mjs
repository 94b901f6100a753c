// IMs both ways between two clients in Chromium through the local Kindrell server, with its links
// cut and the server restarted meanwhile: prints what was sent, delivered, stored and received, and
// every IM lost, doubled, or shown delivered without arriving. IMS_PER_SIDE (2500), SEED (7).
import { launchBrowser } from "../tests/browser/harness.js";
import { imSoak } from "../tests/browser/im-soak.js";

const perSide = Number(process.env.IMS_PER_SIDE || 2500);
const seed = Number(process.env.SEED || 7);
const browser = await launchBrowser();
try {
  const result = await imSoak(browser, { perSide, seed });
  console.log(JSON.stringify(result, null, 2));
  process.exitCode = result.problems.length || result.pageErrors.length ? 1 : 0;
} finally {
  await browser.close();
}
