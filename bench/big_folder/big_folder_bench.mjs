// Usage: node big_folder_bench.mjs PATH_TO_OMBREL [ENTRIES]
// Opens a folder of ENTRIES (100,000) empty files in the page and prints, each the median of a
// few runs: the server's time (the enter request until its panel_updated frame reaches the
// page), the page's time from that frame to the rows being drawn, a scroll step and a click.
// The page's figures are also given as a ratio to the server's time measured in the same run.
// Targets: shown <= 1000 ms after the frame, scroll step and click < 50 ms.
import fs from "node:fs";
import path from "node:path";

import { launchBrowser, startServer } from "../../tests/e2e/harness.mjs";

const [binary, countArg] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node big_folder_bench.mjs PATH_TO_OMBREL [ENTRIES]");
  process.exit(2);
}
const count = Number(countArg ?? 100_000);
const kRuns = 3;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer(binary);
const browser = await launchBrowser();
try {
  const big = path.join(server.home, "big");
  fs.mkdirSync(big);
  for (let i = 0; i < count; i++) {
    fs.closeSync(fs.openSync(path.join(big, `file-${String(i).padStart(6, "0")}.txt`), "w"));
  }
  const res = await fetch(new URL("api/panel/left/activate", server.url), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ key: "home" }),
  });
  if (res.status !== 200) throw new Error(`activate answered ${res.status}`);

  const page = await browser.context.newPage();
  // Stamps every event frame before the page's own handler sees it.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__frames = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (ev) => {
          if (typeof ev.data === "string" && ev.data.length > 1_000_000) {
            window.__frames.push(performance.now());
          }
        });
      }
    };
  });
  await page.goto(server.url);
  const row = (name) => `.panel[data-side="left"] tr:has-text("${name}")`;
  await page.waitForSelector(row("big"));

  const server_ms = [];
  const shown_ms = [];
  const scroll_ms = [];
  const click_ms = [];
  for (let run = 0; run < kRuns; run++) {
    // Waits, in the page, for the 100,000 rows' footer and the next frame painted after it.
    const shown = page.evaluate(
      (want) =>
        new Promise((resolve) => {
          const check = () => {
            const footer = document.querySelector('.panel[data-side="left"] .panel-footer-info');
            if (footer?.textContent === want) {
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
            } else requestAnimationFrame(check);
          };
          check();
        }),
      `${count} item(s)`,
    );
    const asked = await page.evaluate(() => {
      window.__frames = [];
      const t = performance.now();
      void fetch("/api/panel/left/enter", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "big" }),
      });
      return t;
    });
    const drawn = await shown;
    const frame = await page.evaluate(() => window.__frames[0]);
    server_ms.push(frame - asked);
    shown_ms.push(drawn - frame);

    // A scroll step of a screenful and a click, each until the next painted frame.
    for (let i = 0; i < 5; i++) {
      scroll_ms.push(
        await page.evaluate(
          (step) =>
            new Promise((resolve) => {
              const list = document.querySelector('.panel[data-side="left"] .files-table-wrap');
              const t = performance.now();
              list.scrollTop += step;
              list.dispatchEvent(new Event("scroll"));
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t)));
            }),
          20_000 * (i + 1),
        ),
      );
      click_ms.push(
        await page.evaluate(
          () =>
            new Promise((resolve) => {
              const rows = document.querySelectorAll(
                '.panel[data-side="left"] .files-table tbody tr[data-row]',
              );
              const target = rows[Math.floor(rows.length / 2)];
              const t = performance.now();
              target.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t)));
            }),
        ),
      );
    }
    await page.evaluate(() =>
      fetch("/api/panel/left/up", { method: "POST", headers: { "Content-Type": "application/json" } }),
    );
    await page.waitForSelector(row("big"));
  }

  const s = median(server_ms);
  const figures = [
    ["server: enter until panel_updated", s, "baseline"],
    ["page: panel_updated until shown", median(shown_ms), "<= 1000 ms"],
    ["page: scroll step", median(scroll_ms), "< 50 ms"],
    ["page: click", median(click_ms), "< 50 ms"],
  ];
  console.log(`folder of ${count} entries, median of ${kRuns} runs`);
  for (const [name, ms, target] of figures) {
    console.log(
      `${name.padEnd(38)} ${ms.toFixed(1).padStart(8)} ms  ${(ms / s).toFixed(2).padStart(6)}x server  (${target})`,
    );
  }
  await page.close();
} finally {
  await browser.close();
  await server.close();
}
