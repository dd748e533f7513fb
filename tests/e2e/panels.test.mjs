// The panels in a real browser: listing, navigation by events, keys, dialogs and the viewer.
// The folder contents are those of the static target's stand-in API, so these run only there.
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { fakeTestFor, launchBrowser, startTarget } from "./harness.mjs";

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

const fakeTest = fakeTestFor(() => target);

async function open() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => {
    const url = msg.location().url;
    // Answers the API gives on purpose (503 of open-native, close-extra, view-mode) are not faults.
    if (
      msg.type() === "error" &&
      !url.includes("/favicon") &&
      !url.includes("/api/")
    )
      errors.push(msg.text());
  });
  const sockets = target.fake?.socketsAccepted ?? 0;
  await page.goto(target.url);
  await page.waitForSelector('.panel[data-side="left"] .files-table tbody tr');
  // Events sent before the page's event socket is up would be lost, as with the program.
  while (target.fake && target.fake.socketsAccepted === sockets) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return { page, errors };
}

const rows = (page, side) =>
  page.$$eval(
    `.panel[data-side="${side}"] .files-table tbody .file-name-txt`,
    (els) => els.map((e) => e.textContent),
  );
// Waits for a panel's footer to read `text` (it follows state that arrives asynchronously).
const footerIs = (page, side, text) =>
  page.waitForFunction(
    ([s, t]) =>
      document.querySelector(`.panel[data-side="${s}"] .panel-footer-info`)
        ?.textContent === t,
    [side, text],
  );

fakeTest(
  "both panels list their folders and a double click enters through the event socket",
  async () => {
    const { page, errors } = await open();
    assert.deepEqual(await rows(page, "left"), ["etc", "home", "readme.txt"]);
    await footerIs(page, "right", "3 item(s)");
    assert.deepEqual(await rows(page, "right"), [
      "..",
      "pics",
      "notes.txt",
      "data.tar.gz",
    ]);
    assert.match(
      await page.textContent('.panel[data-side="right"] .panel-tab.active'),
      /Home/,
    );
    await page.dblclick('.panel[data-side="left"] tr:has-text("home")');
    await page.waitForFunction(
      () =>
        document.querySelector('.panel[data-side="left"] .breadcrumb-item.last')
          ?.textContent === "home",
    );
    assert.deepEqual(await rows(page, "left"), [
      "..",
      "pics",
      "notes.txt",
      "data.tar.gz",
    ]);
    await page.dblclick('.panel[data-side="left"] tr:has-text("..")');
    await page.waitForFunction(
      () =>
        document.querySelectorAll('.panel[data-side="left"] tbody tr')
          .length === 3,
    );
    assert.deepEqual(errors, []);
    await page.close();
  },
);

fakeTest("Tab switches panels, F7 creates a folder, letters jump", async () => {
  const { page, errors } = await open();
  await page.keyboard.press("Tab");
  assert.equal(await page.getAttribute(".panel.active", "data-side"), "right");
  await page.keyboard.press("Tab");
  await page.keyboard.press("r");
  await footerIs(page, "left", "Selected: readme.txt");
  await page.keyboard.press("F7");
  await page.fill(".modal-input", "made here");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() =>
    [
      ...document.querySelectorAll('.panel[data-side="left"] .file-name-txt'),
    ].some((e) => e.textContent === "made here"),
  );
  assert.equal(await page.$(".modal-overlay"), null);
  assert.deepEqual(errors, []);
  await page.close();
});

fakeTest(
  "F4 edits a file, saves it, and Escape closes the viewer",
  async () => {
    const { page, errors } = await open();
    await page.click('.panel[data-side="left"] tr:has-text("readme.txt")');
    await page.keyboard.press("F4");
    await page.waitForSelector(".viewer-text");
    assert.equal(
      await page.inputValue(".viewer-text"),
      "Hello from the fake tree.\n",
    );
    await page.fill(".viewer-text", "changed\n");
    assert.equal(await page.textContent(".viewer-name"), "readme.txt •");
    await page.click('[data-cmd="save"]');
    await page.waitForFunction(
      () =>
        document.querySelector(".viewer-name")?.textContent === "readme.txt",
    );
    assert.equal(target.fake.tree["/"].files["readme.txt"], "changed\n");
    // The key goes to the viewer, not to the panels behind it.
    await page.keyboard.press("F1");
    assert.equal(await page.$$eval(".modal-overlay", (els) => els.length), 1);
    await page.keyboard.press("Escape");
    await page.waitForFunction(
      () => document.querySelector(".viewer-card") === null,
    );
    assert.deepEqual(errors, []);
    await page.close();
  },
);

fakeTest(
  "the start button shows the source selector, and a source opens in the panel",
  async () => {
    const { page, errors } = await open();
    await page.click('.panel[data-side="right"] .breadcrumb-start');
    await page.waitForSelector(
      '.panel[data-side="right"] .select-source-container',
    );
    await footerIs(page, "right", "Sources available: 2");
    const names = await page.$$eval(
      '.panel[data-side="right"] .drive-name',
      (els) => els.map((e) => e.textContent),
    );
    assert.deepEqual(names, ["Root", "Home"]);
    assert.equal(
      await page.isDisabled(
        '.panel[data-side="right"] [data-cmd="new-folder"]',
      ),
      true,
    );
    await page.click(
      '.panel[data-side="right"] .select-source-heading .modal-btn',
    );
    await page.waitForSelector(".conn-form-card");
    // Keys go to the open form, not to the panels.
    await page.keyboard.press("Tab");
    assert.equal(
      await page.getAttribute(".panel.active", "data-side"),
      "right",
    );
    if (process.env.OM_E2E_SHOTS)
      await page.screenshot({
        path: `${process.env.OM_E2E_SHOTS}/selector.png`,
      });
    await page.click(".conn-form-card .modal-btn.cancel");
    await page.click('.panel[data-side="right"] .drive-row:has-text("Root")');
    await page.waitForSelector('.panel[data-side="right"] .files-table');
    // Earlier tests may have added to the root folder.
    const listed = await rows(page, "right");
    assert.deepEqual(
      ["etc", "home", "readme.txt"].filter((n) => listed.includes(n)),
      ["etc", "home", "readme.txt"],
    );
    assert.deepEqual(errors, []);
    await page.close();
  },
);

fakeTest(
  "the layout fills the window: panels side by side above the function-key bar",
  async () => {
    const { page } = await open();
    const box = async (sel) =>
      page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());
    const left = await box('.panel[data-side="left"]');
    const right = await box('.panel[data-side="right"]');
    const bar = await box(".bottom-fkey-bar");
    assert.ok(
      Math.abs(left.width - right.width) < 2,
      "the panels share the width",
    );
    assert.ok(left.right <= right.left, "left is beside right");
    assert.ok(bar.top >= left.bottom - 1, "the bar is below the panels");
    assert.equal(Math.round(bar.height), 38);
    if (process.env.OM_E2E_SHOTS)
      await page.screenshot({ path: `${process.env.OM_E2E_SHOTS}/panels.png` });
    await page.close();
  },
);
