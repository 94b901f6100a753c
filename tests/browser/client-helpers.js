// Helpers for client tests against the local Kindrell server, which serves web/ as the host does.
export const START_PAGE = "/index.html";

// Waits until `fn(arg)` is truthy in the page. It polls from here, not from the page, so it also
// works while the page's clock is a fake one that only moves when a test moves it.
export async function until(page, fn, arg, { timeout = 10000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
