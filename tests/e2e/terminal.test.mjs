// The terminal pane in a real browser: xterm.js draws with its DOM renderer, so what the shell
// sent can be read from the rows. The stand-in's shell echoes its input; the tests that need
// no stand-in run against the program as well, with its real shell.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  fakeTestFor,
  eventually,
  launchBrowser,
  openApp,
  startTarget,
} from "./harness.mjs";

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

async function openTerminal() {
  const opened = await openApp(browser, target);
  const term = target.fake.terminals.left;
  term.sizes.length = 0;
  term.input.length = 0;
  await opened.page.click('.panel[data-side="left"] [data-cmd="terminal"]');
  await rowsInclude(opened.page, "fake shell on the left");
  await eventually(() => term.sizes.length > 0);
  return { ...opened, term };
}

fakeTest(
  "the pane shows the shell's output, sends typed keys and its fitted size",
  async () => {
    const { page, errors, term } = await openTerminal();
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

fakeTest(
  "expanding covers both panels and refits; a smaller window sends a smaller size",
  async () => {
    const { page, errors, term } = await openTerminal();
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

fakeTest(
  "Ctrl+Shift+C copies the selection without reaching the shell; close keeps the output for later",
  async () => {
    await browser.context.grantPermissions([
      "clipboard-read",
      "clipboard-write",
    ]);
    const { page, errors, term } = await openTerminal();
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
        (await page.evaluate(() => navigator.clipboard.readText())) === "fake",
    );
    assert.equal(term.input.length, 0);
    // Ctrl+Shift+V pastes it as input.
    await page.keyboard.press("Control+Shift+KeyV");
    await eventually(
      () => Buffer.concat(term.input).toString("utf8") === "fake",
    );

    const sockets = term.sockets.length;
    await page.click(`${pane} .web-terminal-btn[title="Close (F9)"]`);
    await page.waitForSelector(pane, { state: "detached" });
    await eventually(() => term.sockets.length === sockets - 1);
    assert.deepEqual(errors, []);
    await page.close();
  },
);

fakeTest(
  "a pane whose socket the server closed stays with its last output",
  async () => {
    const { page, errors, term } = await openTerminal();
    term.sockets.at(-1).send(Buffer.from("\r\nlast words"));
    await rowsInclude(page, "last words");
    term.sockets.at(-1).close();
    await eventually(() => term.sockets.length === 0);
    await page.keyboard.type("x");
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(term.sockets.length, 0);
    assert.match(await rowsText(page), /last words/);
    assert.deepEqual(errors, []);
    await page.close();
  },
);

// The emulator measures its cell with the font it draws: a row is as tall as the drawn font's
// ascent and descent times the line height, so descenders are not cut off, and a cell is as
// wide as the drawn font's advance, so the columns it reports fit the pane.
test("rows are tall enough for the glyphs they draw", async () => {
  const { page, errors } = await openApp(browser, target);
  await page.click('.panel[data-side="left"] [data-cmd="terminal"]');
  await page.waitForSelector(`${pane} .xterm-rows > div`);
  await page.keyboard.type("echo gjpqy_$((6*7))");
  await page.keyboard.press("Enter");
  await rowsInclude(page, "gjpqy_");
  const m = await page.$eval(`${pane} .xterm-rows`, (rows) => {
    const row = [...rows.children].find((r) =>
      r.textContent.includes("gjpqy_"),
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
