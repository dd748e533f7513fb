// The real program in a real browser: a folder of a throw-away HOME is listed, entered through
// the event socket, a file is viewed, and a folder made with F7 lands on the disk.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startServer } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await startServer(process.env.OM_E2E_PROGRAM);
  fs.mkdirSync(path.join(server.home, "alpha"));
  fs.writeFileSync(
    path.join(server.home, "alpha", "note.txt"),
    "hello from the disk\n",
  );
  const res = await fetch(new URL("api/panel/left/activate", server.url), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ key: "home" }),
  });
  assert.equal(res.status, 200);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const rows = (page, side) =>
  page.$$eval(
    `.panel[data-side="${side}"] .files-table tbody .file-name-txt`,
    (els) => els.map((e) => e.textContent),
  );

test("a home folder is entered, a file viewed and a folder made on the disk", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(server.url);
  await page.waitForFunction(() =>
    [
      ...document.querySelectorAll('.panel[data-side="left"] .file-name-txt'),
    ].some((e) => e.textContent === "alpha"),
  );
  await page.dblclick('.panel[data-side="left"] tr:has-text("alpha")');
  await page.waitForFunction(() =>
    [
      ...document.querySelectorAll('.panel[data-side="left"] .file-name-txt'),
    ].some((e) => e.textContent === "note.txt"),
  );
  assert.deepEqual(await rows(page, "left"), ["..", "note.txt"]);

  await page.click('.panel[data-side="left"] tr:has-text("note.txt")');
  await page.keyboard.press("F4");
  await page.waitForSelector(".viewer-text");
  assert.equal(await page.inputValue(".viewer-text"), "hello from the disk\n");
  await page.keyboard.press("Escape");

  await page.keyboard.press("F7");
  await page.fill(".modal-input", "made here");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() =>
    [
      ...document.querySelectorAll('.panel[data-side="left"] .file-name-txt'),
    ].some((e) => e.textContent === "made here"),
  );
  assert.ok(
    fs.statSync(path.join(server.home, "alpha", "made here")).isDirectory(),
  );
  assert.deepEqual(errors, []);
  await page.close();
});
