// The terminal pane in a real browser against the program: xterm.js draws with its DOM renderer,
// so what the shell sent can be read from the rows, and the frames the page sends on the
// terminal socket are read where the browser sends them. Each test starts its own program, so
// that its shell is fresh: bash, with a throw-away home whose start-up files set a plain prompt,
// print a first line and leave pasted text unbracketed; the left panel shows that home.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  callApi,
  eventually,
  launchBrowser,
  openApp,
  recordTerminal,
  startServer,
} from "./harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const kFirstLine = "ready for commands";

async function startProgram() {
  const server = await startServer(process.env.OM_E2E_PROGRAM);
  fs.writeFileSync(
    path.join(server.home, ".bashrc"),
    `PS1='$ '\necho '${kFirstLine}'\n`,
  );
  fs.writeFileSync(
    path.join(server.home, ".inputrc"),
    "set enable-bracketed-paste off\n",
  );
  // The shell starts in the panel's folder: the home, whose listing fits on the pane.
  const shown = await callApi(server, "POST", "api/panel/left/activate", {
    key: "home",
  });
  assert.equal(shown.status, 200);
  return server;
}

// A test with a program of its own, stopped afterwards.
function programTest(name, fn) {
  test(name, async () => {
    const server = await startProgram();
    try {
      await fn(server);
    } finally {
      await server.close();
    }
  });
}

const pane = '.panel[data-side="left"] .web-terminal';
const rowsText = (page) =>
  page.$eval(`${pane} .xterm-rows`, (e) => e.textContent);
const rowsInclude = (page, text) =>
  page.waitForFunction(
    ([sel, want]) =>
      (
        document.querySelector(`${sel} .xterm-rows`)?.textContent ?? ""
      ).includes(want),
    [pane, text],
  );

async function openTerminal(server) {
  const opened = await openApp(browser, server);
  const term = recordTerminal(opened.page, "left");
  await opened.page.click('.panel[data-side="left"] [data-cmd="terminal"]');
  await rowsInclude(opened.page, kFirstLine);
  await eventually(() => term.sizes.length > 0);
  return { ...opened, term };
}

programTest(
  "the pane shows the shell's output, sends typed keys and its fitted size",
  async (server) => {
    const { page, errors, term } = await openTerminal(server);
    assert.equal(
      await page.textContent(`${pane} .web-terminal-title`),
      "Terminal (Left)",
    );
    const first = term.sizes[0];
    // Fitted to the pane, not the emulator's 80 by 24.
    assert.ok(
      first.cols > 20 && first.rows > 3 && first.rows < 24,
      JSON.stringify(first),
    );
    // The emulator has the focus: typing goes to the shell, which echoes it.
    await page.keyboard.type("ls -l");
    await page.keyboard.press("Enter");
    await rowsInclude(page, "$ ls -l");
    assert.equal(Buffer.concat(term.input).toString("utf8"), "ls -l\r");
    // The shell's terminal has the size the pane sent.
    await page.keyboard.type("stty size");
    await page.keyboard.press("Enter");
    const { rows, cols } = term.sizes.at(-1);
    await rowsInclude(page, `${rows} ${cols}`);
    // Keys that are the panels' elsewhere are the shell's here.
    await page.keyboard.press("Tab");
    await eventually(() =>
      Buffer.concat(term.input).toString("utf8").endsWith("\t"),
    );
    assert.equal(await page.getAttribute(".panel.active", "data-side"), "left");
    assert.deepEqual(errors, []);
    await page.close();
  },
);

programTest(
  "expanding covers both panels and refits; a smaller window sends a smaller size",
  async (server) => {
    const { page, errors, term } = await openTerminal(server);
    const before = term.sizes.at(-1);
    await page.click(
      `${pane} .web-terminal-btn[title="Expand across both panels"]`,
    );
    await page.waitForSelector('.panel[data-side="left"].term-expanded');
    await eventually(
      () =>
        term.sizes.at(-1).cols > before.cols &&
        term.sizes.at(-1).rows > before.rows,
    );
    const box = await page.$eval('.panel[data-side="left"]', (e) =>
      e.getBoundingClientRect().toJSON(),
    );
    const area = await page.$eval(".panels-container", (e) =>
      e.getBoundingClientRect().toJSON(),
    );
    assert.ok(
      Math.abs(box.width - area.width) < 2 &&
        Math.abs(box.height - area.height) < 2,
    );
    if (process.env.OM_E2E_SHOTS)
      await page.screenshot({
        path: `${process.env.OM_E2E_SHOTS}/terminal.png`,
      });
    await page.click(`${pane} .web-terminal-btn[title="Collapse to panel"]`);
    await eventually(
      () =>
        term.sizes.at(-1).cols === before.cols &&
        term.sizes.at(-1).rows === before.rows,
    );

    const count = term.sizes.length;
    await page.setViewportSize({ width: 900, height: 800 });
    await eventually(() => term.sizes.length > count);
    await new Promise((r) => setTimeout(r, 200));
    assert.ok(
      term.sizes.at(-1).cols < before.cols,
      JSON.stringify(term.sizes.slice(count)),
    );
    assert.deepEqual(errors, []);
    await page.close();
  },
);

programTest(
  "Ctrl+Shift+C copies the selection without reaching the shell; close keeps the output for later",
  async (server) => {
    await browser.context.grantPermissions([
      "clipboard-read",
      "clipboard-write",
    ]);
    const { page, errors, term } = await openTerminal(server);
    // Without a selection nothing is copied and nothing is sent.
    await page.evaluate(() => navigator.clipboard.writeText("before"));
    await page.keyboard.press("Control+Shift+KeyC");
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      "before",
    );
    assert.equal(term.input.length, 0);
    // A double click selects a word of the output.
    const word = await page.$(
      `${pane} .xterm-rows > div:first-child span, ${pane} .xterm-rows > div:first-child`,
    );
    const at = await word.boundingBox();
    await page.mouse.dblclick(at.x + 3, at.y + at.height / 2);
    await page.keyboard.press("Control+Shift+KeyC");
    await eventually(
      async () =>
        (await page.evaluate(() => navigator.clipboard.readText())) === "ready",
    );
    assert.equal(term.input.length, 0);
    // Ctrl+Shift+V pastes it as input.
    await page.keyboard.press("Control+Shift+KeyV");
    await eventually(
      () => Buffer.concat(term.input).toString("utf8") === "ready",
    );

    const sockets = term.sockets.length;
    await page.click(`${pane} .web-terminal-btn[title="Close (F9)"]`);
    await page.waitForSelector(pane, { state: "detached" });
    await eventually(() => term.sockets.length === sockets - 1);
    assert.deepEqual(errors, []);
    await page.close();
  },
);

programTest(
  "a pane whose socket the server closed stays with its last output",
  async (server) => {
    const { page, errors, term } = await openTerminal(server);
    // Typed as a format, so that only the shell's output reads "last words".
    await page.keyboard.type("printf 'last %s\\n' words");
    await page.keyboard.press("Enter");
    await rowsInclude(page, "last words");
    // A stopping program closes its terminal sockets.
    await server.close();
    await eventually(() => term.sockets.length === 0);
    const opened = term.opened;
    await page.keyboard.type("x");
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(term.sockets.length, 0);
    assert.equal(term.opened, opened, "the pane opened no other socket");
    assert.match(await rowsText(page), /last words/);
    assert.deepEqual(errors, []);
    await page.close();
  },
);

// The emulator measures its cell with the font it draws: a row is as tall as the drawn font's
// ascent and descent times the line height, so descenders are not cut off, and a cell is as
// wide as the drawn font's advance, so the columns it reports fit the pane.
programTest("rows are tall enough for the glyphs they draw", async (server) => {
  const { page, errors } = await openTerminal(server);
  await page.keyboard.type("echo gjpqy_$((6*7))");
  await page.keyboard.press("Enter");
  await rowsInclude(page, "gjpqy_42");
  const m = await page.$eval(`${pane} .xterm-rows`, (rows) => {
    const row = [...rows.children].find((r) =>
      r.textContent.includes("gjpqy_42"),
    );
    const text = row.querySelector("span");
    const style = getComputedStyle(text);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const font = ctx.measureText("gjpqy_W");
    return {
      font: ctx.font,
      size: parseFloat(style.fontSize),
      row: row.getBoundingClientRect().height,
      box: font.fontBoundingBoxAscent + font.fontBoundingBoxDescent,
      descent: font.actualBoundingBoxDescent,
      cell: text.getBoundingClientRect().width / text.textContent.length,
      advance: ctx.measureText("W".repeat(64)).width / 64,
    };
  });
  const seen = JSON.stringify(m);
  assert.equal(m.size, 15, seen);
  assert.ok(m.descent > 0, seen);
  assert.ok(m.row >= Math.floor(m.box * 1.2), seen);
  assert.ok(Math.abs(m.cell - m.advance) < 0.25, seen);
  assert.deepEqual(errors, []);
  await page.close();
});
