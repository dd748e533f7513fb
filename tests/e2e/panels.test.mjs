// The panels in a real browser against the program: listing, navigation by events, keys,
// dialogs and the viewer, over a folder tree the test makes on the disk. The tree is laid out
// like a small root file system whose "home" is the program's home folder. The program does not
// sort a listing, so the expected rows take the disk's order.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  callApi,
  launchBrowser,
  openApp,
  startServer,
  startStaticPage,
} from "./harness.mjs";

let tree;
let target;
let browser;

before(async () => {
  tree = fs.mkdtempSync(path.join(os.tmpdir(), "om-e2e-tree-"));
  const home = path.join(tree, "home");
  fs.mkdirSync(path.join(tree, "etc"));
  fs.writeFileSync(path.join(tree, "etc", "hosts"), "127.0.0.1 localhost\n");
  fs.mkdirSync(path.join(home, "pics"), { recursive: true });
  fs.writeFileSync(path.join(home, "notes.txt"), "one\ntwo\n");
  execFileSync("tar", [
    "-czf",
    path.join(home, "data.tar.gz"),
    "-C",
    home,
    "notes.txt",
  ]);
  fs.writeFileSync(path.join(tree, "readme.txt"), "Hello from the disk.\n");
  target = await startServer(process.env.OM_E2E_PROGRAM, { home });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await target?.close();
  if (tree) fs.rmSync(tree, { recursive: true, force: true });
});

// The names a folder holds as the panels show them: folders (links to folders too) first, then
// the rest, each in the order the disk lists them; hidden names left out.
function diskListing(dir) {
  const folders = [];
  const others = [];
  const folder = fs.opendirSync(dir);
  for (let e = folder.readSync(); e !== null; e = folder.readSync()) {
    if (e.name.startsWith(".")) continue;
    let isFolder = false;
    try {
      isFolder = fs.statSync(path.join(dir, e.name)).isDirectory();
    } catch {
      // A link to nowhere, or to where we may not look, is listed with the files.
    }
    (isFolder ? folders : others).push(e.name);
  }
  folder.closeSync();
  return [...folders, ...others];
}

// `names` in the disk's order, after checking that the folder holds just these.
function inDiskOrder(dir, names) {
  const listed = diskListing(dir);
  assert.deepEqual([...listed].sort(), [...names].sort());
  return listed;
}

// Puts a panel on a source (a folder's path, "home" or "root") before the page opens.
async function show(side, key) {
  const res = await callApi(target, "POST", `api/panel/${side}/activate`, {
    key,
  });
  assert.equal(res.status, 200);
}

const open = () => openApp(browser, target);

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

test("both panels list their folders and a double click enters through the event socket", async () => {
  await show("left", tree);
  await show("right", "home");
  const atRoot = ["..", ...inDiskOrder(tree, ["etc", "home", "readme.txt"])];
  const atHome = [
    "..",
    ...inDiskOrder(target.home, ["pics", "notes.txt", "data.tar.gz"]),
  ];
  const { page, errors } = await open();
  assert.deepEqual(await rows(page, "left"), atRoot);
  await footerIs(page, "right", "3 item(s)");
  assert.deepEqual(await rows(page, "right"), atHome);
  // A local folder's tab carries the label of the disk's root level: the machine's name.
  assert.equal(
    await page.textContent(
      '.panel[data-side="right"] .panel-tab.active .panel-tab-title',
    ),
    os.hostname(),
  );
  await page.dblclick('.panel[data-side="left"] tr:has-text("home")');
  await page.waitForFunction(
    () =>
      document.querySelector('.panel[data-side="left"] .breadcrumb-item.last')
        ?.textContent === "home",
  );
  assert.deepEqual(await rows(page, "left"), atHome);
  await page.dblclick('.panel[data-side="left"] tr:has-text("..")');
  await page.waitForFunction(
    (count) =>
      document.querySelectorAll('.panel[data-side="left"] tbody tr').length ===
      count,
    atRoot.length,
  );
  assert.deepEqual(errors, []);
  await page.close();
});

// The program always labels a panel's first level (the local disk with the machine's name), so
// only the page-only target's stand-in, whose levels carry no label, shows the page's fallback:
// the tab names the source the folder lies in.
test("a folder whose first level has no label names its tab after its source", async () => {
  const standIn = await startStaticPage(process.env.OM_E2E_PAGE_CMD);
  try {
    const { page, errors } = await openApp(browser, standIn);
    await footerIs(page, "right", "3 item(s)");
    assert.match(
      await page.textContent('.panel[data-side="right"] .panel-tab.active'),
      /Home/,
    );
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await standIn.close();
  }
});

test("Tab switches panels, F7 creates a folder, letters jump", async () => {
  await show("left", tree);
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

test("F4 edits a file, saves it, and Escape closes the viewer", async () => {
  await show("left", tree);
  const { page, errors } = await open();
  await page.click('.panel[data-side="left"] tr:has-text("readme.txt")');
  await page.keyboard.press("F4");
  await page.waitForSelector(".viewer-text");
  assert.equal(await page.inputValue(".viewer-text"), "Hello from the disk.\n");
  await page.fill(".viewer-text", "changed\n");
  assert.equal(await page.textContent(".viewer-name"), "readme.txt •");
  await page.click('[data-cmd="save"]');
  await page.waitForFunction(
    () => document.querySelector(".viewer-name")?.textContent === "readme.txt",
  );
  assert.equal(
    fs.readFileSync(path.join(tree, "readme.txt"), "utf8"),
    "changed\n",
  );
  // The key goes to the viewer, not to the panels behind it.
  await page.keyboard.press("F1");
  assert.equal(await page.$$eval(".modal-overlay", (els) => els.length), 1);
  await page.keyboard.press("Escape");
  await page.waitForFunction(
    () => document.querySelector(".viewer-card") === null,
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test("the start button shows the source selector, and a source opens in the panel", async () => {
  // Root and Home, then the machine's mounted drives, which the test does not choose.
  const drives = (await callApi(target, "GET", "api/drives")).body;
  const sources = drives.map((d) => d.name);
  assert.deepEqual(sources.slice(0, 2), ["Root", "Home"]);
  const { page, errors } = await open();
  await page.click('.panel[data-side="right"] .breadcrumb-start');
  await page.waitForSelector(
    '.panel[data-side="right"] .select-source-container',
  );
  await footerIs(page, "right", `Sources available: ${sources.length}`);
  const names = await page.$$eval(
    '.panel[data-side="right"] .drive-name',
    (els) => els.map((e) => e.textContent),
  );
  assert.deepEqual(names, sources);
  assert.equal(
    await page.isDisabled('.panel[data-side="right"] [data-cmd="new-folder"]'),
    true,
  );
  await page.click(
    '.panel[data-side="right"] .select-source-heading .modal-btn',
  );
  await page.waitForSelector(".conn-form-card");
  // Keys go to the open form, not to the panels.
  await page.keyboard.press("Tab");
  assert.equal(await page.getAttribute(".panel.active", "data-side"), "right");
  if (process.env.OM_E2E_SHOTS)
    await page.screenshot({
      path: `${process.env.OM_E2E_SHOTS}/selector.png`,
    });
  await page.click(".conn-form-card .modal-btn.cancel");
  await page.click('.panel[data-side="right"] .drive-row:has-text("Root")');
  await page.waitForSelector('.panel[data-side="right"] .files-table');
  // The file system's root, with no ".." above it; a long one is drawn only as far as the rows
  // in view.
  const shown = await rows(page, "right");
  const root = diskListing("/");
  assert.ok(shown.length >= Math.min(root.length, 10), String(shown));
  assert.deepEqual(shown, root.slice(0, shown.length));
  assert.deepEqual(errors, []);
  await page.close();
});

test("the layout fills the window: panels side by side above the function-key bar", async () => {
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
});
