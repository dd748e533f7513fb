// The page loads in a real browser: the inline script mounts the application, and nothing but
// the API is fetched for it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, startTarget } from "./harness.mjs";

let target;
let browser;

before(async () => {
  target = await startTarget();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await target?.close();
});

async function open(url) {
  const page = await browser.context.newPage();
  const errors = [];
  const requests = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => {
    // The page has no icon, so the browser's own favicon request fails; that is not the page's.
    if (msg.type() === "error" && !msg.location().url.includes("/favicon"))
      errors.push(msg.text());
  });
  page.on("request", (req) => {
    if (!new URL(req.url()).pathname.startsWith("/favicon"))
      requests.push(req.url());
  });
  await page.goto(url);
  await page.waitForSelector(".window-header .header-title");
  return { page, errors, requests };
}

test("the page shows the header and both panels", async () => {
  const { page, errors, requests } = await open(target.url);
  assert.equal(await page.title(), "Ombrel \u2014 Web UI");
  assert.equal(
    await page.textContent(".header-title"),
    "Ombrel - Dual-Pane File Manager",
  );
  const sides = await page.$$eval(".panels-container > .panel", (els) =>
    els.map((e) => e.dataset.side),
  );
  assert.deepEqual(sides, ["left", "right"]);
  const assets = requests.filter(
    (u) => !new URL(u).pathname.startsWith("/api/"),
  );
  assert.deepEqual(
    assets,
    [target.url],
    "the script and style sheet come inline",
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test("the style sheet applies", async () => {
  const { page } = await open(target.url);
  const height = await page.$eval(
    ".window-header",
    (e) => getComputedStyle(e).height,
  );
  assert.equal(height, "44px");
  await page.close();
});

test("theme=light starts the light theme", async () => {
  const { page } = await open(`${target.url}?theme=light`);
  assert.equal(
    await page.getAttribute(".app-window", "class"),
    "app-window light-theme",
  );
  await page.close();
});
