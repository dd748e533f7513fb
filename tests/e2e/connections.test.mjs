// The connections manager in a real browser against the program: the list, saving, deleting,
// and an export that is imported again, plain and behind a password. What the program keeps is
// read from its own settings file, where a saved secret is sealed: it never shows in clear, but
// a secret kept as it was keeps its sealed text.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  callApi,
  eventually,
  launchBrowser,
  openApp,
  startServer,
} from "./harness.mjs";

let target;
let browser;

before(async () => {
  target = await startServer(process.env.OM_E2E_PROGRAM);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await target?.close();
});

// The saved connections as the program keeps them, secrets included (sealed).
function stored() {
  const file = path.join(target.home, ".config", "ombrel.conf");
  if (!fs.existsSync(file)) return [];
  return JSON.parse(fs.readFileSync(file, "utf8"))["ui.ftp_connections"] ?? [];
}

const listed = async () =>
  (await callApi(target, "GET", "api/connections")).body;

// Replaces the saved connections through the program's own routes.
async function saveOnly(connections) {
  for (const c of await listed()) {
    const res = await callApi(
      target,
      "DELETE",
      `api/connections/${encodeURIComponent(c.name)}`,
    );
    assert.equal(res.status, 200);
  }
  for (const c of connections)
    assert.equal(
      (await callApi(target, "POST", "api/connections", c)).status,
      200,
    );
}

const card = ".conn-manager-card";
const listedNames = (page) =>
  page.$$eval(`${card} .drive-row .drive-name`, (els) =>
    els.map((e) => e.textContent),
  );
const waitNames = (page, names) =>
  page.waitForFunction(
    ([sel, want]) =>
      JSON.stringify(
        [...document.querySelectorAll(`${sel} .drive-row .drive-name`)].map(
          (e) => e.textContent,
        ),
      ) === JSON.stringify(want),
    [card, names],
  );

// The record the page sends the next time it saves a connection.
const savedRecord = (page) =>
  page
    .waitForRequest(
      (r) =>
        r.method() === "POST" &&
        new URL(r.url()).pathname === "/api/connections",
    )
    .then((r) => r.postDataJSON());

async function openManager() {
  const opened = await openApp(browser, target);
  await opened.page.click(".connections-badge");
  await opened.page.waitForSelector(card);
  return opened;
}

async function newConnection(page, { name, protocol, host, pass }) {
  await page.click(`${card} .conn-manager-new`);
  await page.fill(`${card} [name="name"]`, name);
  await page.selectOption(`${card} [name="protocol"]`, protocol);
  await page.fill(`${card} [name="host"]`, host);
  if (pass) await page.fill(`${card} [name="pass"]`, pass);
  await page.click(`${card} [data-cmd="save"]`);
}

test("an empty list, a new SFTP connection saved, edited, and a deleted one", async () => {
  await saveOnly([]);
  const { page, errors } = await openManager();
  assert.equal(
    await page.textContent(`${card} .conn-manager-right`),
    "View ConnectionNo saved connections yet",
  );
  assert.equal(await page.isDisabled(`${card} [data-cmd="export"]`), true);

  await page.click(`${card} .conn-manager-new`);
  assert.equal(await page.inputValue(`${card} [name="port"]`), "21");
  await page.selectOption(`${card} [name="protocol"]`, "sftp");
  assert.equal(await page.inputValue(`${card} [name="port"]`), "22");
  await page.fill(`${card} [name="name"]`, "box");
  await page.fill(`${card} [name="host"]`, "box.example");
  await page.fill(`${card} [name="pass"]`, "s3cret");
  const saving = savedRecord(page);
  await page.click(`${card} [data-cmd="save"]`);
  assert.equal((await saving).pass, "s3cret");
  await waitNames(page, ["box"]);
  assert.equal(
    await page.textContent(`${card} .drive-row .drive-path`),
    "SFTP",
  );
  // The program keeps the password it was sent, sealed.
  const sealed = stored()[0].pass;
  assert.ok(sealed && !sealed.includes("s3cret"), sealed);
  // The list never brings the password back into the page.
  assert.equal(await page.inputValue(`${card} [name="pass"]`), "");
  assert.equal(await page.textContent(".connections-badge"), "Connections (1)");

  // An edit with the password left blank sends none, and the stored one is kept...
  await page.click(`${card} [data-cmd="edit"]`);
  assert.equal(await page.isDisabled(`${card} [name="protocol"]`), true);
  await page.fill(`${card} [name="remote_path"]`, "/srv");
  const editing = savedRecord(page);
  await page.click(`${card} [data-cmd="save"]`);
  assert.equal((await editing).pass, undefined);
  await eventually(() => stored()[0]?.remote_path === "/srv");
  assert.equal(stored()[0].pass, sealed);
  // ...for the same login only: a password is never handed to another user.
  await page.click(`${card} [data-cmd="edit"]`);
  await page.fill(`${card} [name="user"]`, "admin");
  await page.click(`${card} [data-cmd="save"]`);
  await eventually(() => stored()[0]?.user === "admin");
  assert.equal(stored()[0].pass, null);

  await newConnection(page, {
    name: "pub",
    protocol: "ftp",
    host: "ftp.example",
  });
  await waitNames(page, ["box", "pub"]);
  page.once("dialog", (d) => {
    assert.equal(d.message(), "Delete this connection?");
    void d.accept();
  });
  await page.click(`${card} [data-cmd="delete"]`);
  await waitNames(page, ["box"]);
  // The deleted connection is gone from the form too: the remaining one is shown.
  await eventually(
    async () => (await page.inputValue(`${card} [name="name"]`)) === "box",
  );
  assert.equal(await page.inputValue(`${card} [name="host"]`), "box.example");
  if (process.env.OM_E2E_SHOTS)
    await page.screenshot({
      path: `${process.env.OM_E2E_SHOTS}/connections.png`,
    });
  await page.click(`${card} [data-cmd="cancel"]`);
  assert.equal(await page.$(card), null);
  assert.deepEqual(errors, []);
  await page.close();
});

async function exportFile(page, password) {
  const download = page.waitForEvent("download");
  await page.click(`${card} [data-cmd="export"]`);
  await page.waitForSelector(".prompt-overlay");
  assert.equal(
    await page.getAttribute(".prompt-overlay input", "type"),
    "password",
  );
  if (password === null) await page.click(".prompt-overlay .modal-btn.cancel");
  else {
    await page.fill(".prompt-overlay input", password);
    await page.click(".prompt-overlay .modal-btn.confirm");
  }
  const file = await download;
  assert.equal(file.suggestedFilename(), "ombrel-connections.json");
  return fs.readFileSync(await file.path(), "utf8");
}

const chooseFile = (page, text) =>
  page.setInputFiles(`${card} input[type="file"]`, {
    name: "ombrel-connections.json",
    mimeType: "application/json",
    buffer: Buffer.from(text),
  });

test("an export without a password is imported back after the list was emptied", async () => {
  await saveOnly([
    {
      name: "one",
      protocol: "ftp",
      host: "h1",
      port: 21,
      user: "u",
      pass: "p1",
    },
  ]);
  const { page, errors } = await openManager();
  await waitNames(page, ["one"]);
  const text = await exportFile(page, null);
  assert.equal(JSON.parse(text).connections[0].name, "one");
  assert.equal(JSON.parse(text).connections[0].pass, null);

  await saveOnly([]);
  await chooseFile(page, text);
  // The page still shows the list from before it was emptied: the program's own list tells.
  await eventually(async () => (await listed()).some((c) => c.name === "one"));
  await waitNames(page, ["one"]);
  assert.equal(await page.$(".prompt-overlay"), null);
  assert.deepEqual(errors, []);
  await page.close();
});

test("an export behind a password asks for it on import; a cancelled prompt imports nothing", async () => {
  await saveOnly([
    {
      name: "two",
      protocol: "webdav",
      host: "dav",
      port: 443,
      user: "u",
      pass: "p2",
    },
  ]);
  const { page, errors } = await openManager();
  await waitNames(page, ["two"]);
  const text = await exportFile(page, "hunter2");
  assert.equal(JSON.parse(text).encrypted, true);

  await saveOnly([]);
  await chooseFile(page, text);
  await page.waitForSelector(".prompt-overlay");
  assert.equal(
    await page.textContent(".prompt-overlay .modal-title"),
    "File is encrypted",
  );
  await page.click(".prompt-overlay .modal-btn.cancel");
  await page.waitForSelector(".prompt-overlay", { state: "detached" });
  assert.deepEqual(stored(), []);

  await chooseFile(page, text);
  await page.waitForSelector(".prompt-overlay");
  await page.fill(".prompt-overlay input", "hunter2");
  await page.keyboard.press("Enter");
  await eventually(() => stored().length === 1);
  await waitNames(page, ["two"]);
  // The secret travelled inside the encrypted file: the emptied list had none to keep.
  const sealed = stored()[0].pass;
  assert.ok(sealed && !sealed.includes("p2"), sealed);
  assert.deepEqual(await listedNames(page), ["two"]);
  assert.deepEqual(errors, []);
  await page.close();
});
