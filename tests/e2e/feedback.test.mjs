// The real program in a real browser, for what a user sees when things go wrong or change behind
// the page: failed connections and folders show the server's text in the footer, nothing stays on
// "Loading…", the editor keeps typed text, dialogs act on what they were opened for, Refresh
// re-reads the disk and a restarted server is followed. Run as root, the program runs as nobody
// so a folder can be unreadable to it.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { eventually, launchBrowser, startServer } from "./harness.mjs";

const kNobody = 65534;
// Run as root, the program runs as nobody, when nobody can reach it (a checkout under a private
// home folder cannot be); otherwise the unreadable-folder case is skipped.
const asNobody =
  process.getuid?.() === 0 &&
  spawnSync("setpriv", [
    `--reuid=${kNobody}`,
    `--regid=${kNobody}`,
    "--clear-groups",
    "test",
    "-x",
    process.env.OM_E2E_PROGRAM ?? "",
  ]).status === 0;
const owner = asNobody ? { uid: kNobody, gid: kNobody } : {};

let server;
let browser;
let ftp;
let firstHome;

// A folder or file the program may change (it runs as another user when we are root).
function make(rel, content) {
  const p = path.join(server.home, rel);
  if (content === undefined) fs.mkdirSync(p, { recursive: true });
  else fs.writeFileSync(p, content);
  if (asNobody) fs.chownSync(p, kNobody, kNobody);
  return p;
}

async function api(method, route, body) {
  const res = await fetch(new URL(route, server.url), {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

async function freeFtp() {
  const root = fs.mkdtempSync(path.join(server.home, "..", "om-e2e-ftp-"));
  const port = 20000 + Math.floor(Math.random() * 20000);
  const child = spawn(
    "/usr/bin/python3",
    [
      "-m",
      "pyftpdlib",
      "-i",
      "127.0.0.1",
      "-p",
      String(port),
      "-d",
      root,
      "-u",
      "tester",
      "-P",
      "secret",
    ],
    { stdio: "ignore" },
  );
  await eventually(async () => {
    try {
      const s = await import("node:net").then(
        (net) =>
          new Promise((resolve, reject) => {
            const c = net.connect(port, "127.0.0.1", () => resolve(c));
            c.on("error", reject);
          }),
      );
      s.destroy();
      return true;
    } catch {
      return false;
    }
  }, 10000);
  return {
    port,
    close() {
      child.kill("SIGTERM");
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

const left = '.panel[data-side="left"]';
const footer = (page) => page.textContent(`${left} .panel-footer-info`);
const rowNames = (page) =>
  page.$$eval(`${left} .file-name-txt`, (els) => els.map((e) => e.textContent));
async function waitForRow(page, name) {
  await page.waitForFunction(
    ([sel, n]) =>
      [...document.querySelectorAll(sel)].some((e) => e.textContent === n),
    [`${left} .file-name-txt`, name],
  );
}

async function openPage() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(server.url);
  await page.waitForSelector(`${left} .panel-footer-info`);
  await eventually(async () => (await footer(page)) !== "Loading…");
  return { page, errors };
}

async function showHome(page) {
  assert.equal(
    (await api("POST", "api/panel/left/activate", { key: "home" })).status,
    200,
  );
  await waitForRow(page, "alpha");
}

before(async () => {
  server = await startServer(process.env.OM_E2E_PROGRAM, owner);
  firstHome = server.home;
  make("alpha");
  make("alpha/note.txt", "hello\n");
  // Readable by nobody but the owner: root when we are root, else nobody at all.
  const locked = path.join(server.home, "locked");
  fs.mkdirSync(locked, { mode: asNobody ? 0o700 : 0o000 });
  fs.chmodSync(locked, asNobody ? 0o700 : 0o000);
  ftp = await freeFtp();
  const saved = [
    {
      name: "closed",
      protocol: "ftp",
      host: "127.0.0.1",
      port: 1,
      user: "u",
      pass: "p",
    },
    {
      name: "wrongpass",
      protocol: "ftp",
      host: "127.0.0.1",
      port: ftp.port,
      user: "tester",
      pass: "wrong",
    },
  ];
  for (const c of saved)
    assert.equal((await api("POST", "api/connections", c)).status, 200);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  ftp?.close();
  await server?.close();
  // A restarted program was given the first one's home, which it keeps.
  if (firstHome) fs.rmSync(firstHome, { recursive: true, force: true });
});

test("a failed connection picked on the selector page shows the server's text", async () => {
  const { page, errors } = await openPage();
  for (const name of ["closed", "wrongpass"]) {
    assert.equal((await api("POST", "api/panel/left/home")).status, 200);
    await page.waitForSelector(`${left} .drive-row:has-text("${name}")`);
    // The text the server answers for the same connection.
    const record = (await api("GET", "api/connections")).body.find(
      (c) => c.name === name,
    );
    const direct = await api("POST", "api/connect", {
      side: "right",
      connection: { ...record, pass: name === "closed" ? "p" : "wrong" },
    });
    assert.equal(direct.status, 500);
    await page.click(`${left} .drive-row:has-text("${name}")`);
    await eventually(
      async () => (await footer(page)) === `Error: ${direct.body.error}`,
      15000,
    );
    assert.ok(await page.$(`${left} .panel-footer-info.error`));
    if (name === "wrongpass") assert.match(direct.body.error, /530/);
    // Still on the selector page, where the user was.
    assert.ok(await page.$(`${left} .drive-row:has-text("${name}")`));
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("an unreadable folder shows the system's text and the panel stays where it was", async (t) => {
  if (!asNobody) {
    t.skip(
      "needs root, and a program nobody can run, to run it as another user",
    );
    return;
  }
  const { page, errors } = await openPage();
  await showHome(page);
  const before = await rowNames(page);
  await page.dblclick(`${left} tr:has-text("locked")`);
  await eventually(
    async () =>
      (await footer(page)) === "Error: Permission denied (os error 13)",
    10000,
  );
  assert.deepEqual(await rowNames(page), before);
  assert.deepEqual(errors, []);
  await page.close();
});

test("Refresh shows a folder made behind the page's back", async () => {
  const { page } = await openPage();
  await showHome(page);
  make("made-in-a-shell");
  await page.click(`${left} [data-cmd="refresh"]`);
  await waitForRow(page, "made-in-a-shell");
  await eventually(async () => (await footer(page)).endsWith("item(s)"));
  await page.close();
});

test("the editor keeps its text: a selection released outside, and Close asks first", async () => {
  const { page, errors } = await openPage();
  await showHome(page);
  await page.dblclick(`${left} tr:has-text("alpha")`);
  await waitForRow(page, "note.txt");
  await page.click(`${left} tr:has-text("note.txt")`);
  await page.keyboard.press("F4");
  await page.waitForSelector(".viewer-text");
  await page.click(".viewer-text");
  await page.keyboard.press("End");
  await page.keyboard.type("typed");

  // Press in the text, drag out over the dark overlay, release there.
  const box = await page.locator(".viewer-text").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(5, 5, { steps: 5 });
  await page.mouse.up();
  assert.ok(await page.$(".viewer-text"));
  assert.equal(await page.inputValue(".viewer-text"), "hello\ntyped");

  const asked = [];
  page.once("dialog", (d) => {
    asked.push(d.message());
    void d.dismiss();
  });
  await page.click(".viewer-card .modal-btn.cancel");
  await eventually(() => asked.length === 1);
  assert.deepEqual(asked, ["Discard unsaved changes?"]);
  assert.equal(await page.inputValue(".viewer-text"), "hello\ntyped");

  // F5 is the page's reload in a browser: while the editor is open it does nothing.
  await page.keyboard.press("F5");
  await page.waitForTimeout(200);
  assert.equal(await page.inputValue(".viewer-text"), "hello\ntyped");

  page.once("dialog", (d) => void d.accept());
  await page.mouse.click(5, 5);
  await page.waitForSelector(".viewer-text", { state: "detached" });
  assert.equal(
    fs.readFileSync(path.join(server.home, "alpha", "note.txt"), "utf8"),
    "hello\n",
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test("a state arriving while Rename is open still renames the file it was opened for", async () => {
  make("ren");
  make("ren/old.txt", "x");
  const { page, errors } = await openPage();
  await showHome(page);
  await page.dblclick(`${left} tr:has-text("ren")`);
  await waitForRow(page, "old.txt");
  await page.click(`${left} tr:has-text("old.txt")`);
  await page.keyboard.press("F2");
  await page.waitForSelector(".modal-input");
  // A listing pushed meanwhile clears the panel's selection.
  assert.equal((await api("POST", "api/panel/left/refresh")).status, 200);
  await eventually(async () => (await footer(page)) === "1 item(s)");
  await page.fill(".modal-input", "new.txt");
  await page.keyboard.press("Enter");
  await waitForRow(page, "new.txt");
  assert.deepEqual(fs.readdirSync(path.join(server.home, "ren")), ["new.txt"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("F7 in a folder the server may not write shows the system's text in that panel's footer", async (t) => {
  if (!asNobody) {
    t.skip(
      "needs root, and a program nobody can run, to run it as another user",
    );
    return;
  }
  // Root's folder: nobody may read it but not make anything in it.
  const readonly = path.join(server.home, "readonly");
  fs.mkdirSync(readonly, { mode: 0o755 });
  const { page, errors } = await openPage();
  assert.equal(
    (await api("POST", "api/panel/left/activate", { key: readonly })).status,
    200,
  );
  await eventually(async () => (await footer(page)) === "0 item(s)");
  await page.keyboard.press("F7");
  await page.waitForSelector(".modal-input");
  await page.fill(".modal-input", "new");
  await page.keyboard.press("Enter");
  await eventually(
    async () =>
      (await footer(page)) === "Error: Permission denied (os error 13)",
    10000,
  );
  assert.ok(await page.$(`${left} .panel-footer-info.error`));
  assert.equal(
    await page.$(`.panel[data-side="right"] .panel-footer-info.error`),
    null,
  );
  assert.deepEqual(fs.readdirSync(readonly), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test("F6 out of a zip moves a copy out and says why the member stayed", async () => {
  const packed = make("zsrc");
  make("zsrc/m.txt", "member\n");
  const zipped = spawnSync(
    "zip",
    ["-q", path.join(server.home, "a.zip"), "m.txt"],
    {
      cwd: packed,
    },
  );
  assert.equal(zipped.status, 0);
  const dst = make("zdst");
  const { page, errors } = await openPage();
  await showHome(page);
  assert.equal(
    (await api("POST", "api/panel/right/activate", { key: dst })).status,
    200,
  );
  await page.dblclick(`${left} tr:has-text("a.zip")`);
  await waitForRow(page, "m.txt");
  await page.click(`${left} tr:has-text("m.txt")`);
  await page.keyboard.press("F6");
  await eventually(
    async () =>
      (await footer(page)) === "Error: Archive filesystem is read-only",
    10000,
  );
  assert.equal(fs.readFileSync(path.join(dst, "m.txt"), "utf8"), "member\n");
  assert.ok((await rowNames(page)).includes("m.txt"));
  assert.deepEqual(errors, []);
  await page.close();
});

test("after the server restarts under an open page, the panels show its new state", async () => {
  const { page } = await openPage();
  await showHome(page);
  await page.dblclick(`${left} tr:has-text("alpha")`);
  await waitForRow(page, "note.txt");

  const { port, home } = server;
  await server.close();
  server = await startServer(process.env.OM_E2E_PROGRAM, {
    ...owner,
    port,
    home,
  });
  // The new program starts its panels afresh; the page must follow without a reload.
  const state = (await api("GET", "api/panel/left/state")).body;
  const want = state.entries
    .map((e) => e.name)
    .filter((n) => !n.startsWith("."));
  await eventually(async () => {
    const shown = (await rowNames(page)).filter((n) => n !== "..");
    return want.every((n) => shown.includes(n)) && !shown.includes("note.txt");
  }, 15000);
  // And the next double click works instead of hanging on "Loading…".
  if (want.includes("alpha")) {
    await page.dblclick(`${left} tr:has-text("alpha")`);
    await waitForRow(page, "note.txt");
  }
  await page.close();
});
