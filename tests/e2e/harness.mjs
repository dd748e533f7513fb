// Browser-test harness: headless Debian Chromium driven by playwright-core (taken from the
// client's node_modules; no browser is ever downloaded), and the two kinds of target a test loads:
//  - the real program on a free loopback port with a throw-away HOME and XDG folders, and
//  - a page-only target that serves one page at "/" from a command's standard output, with a
//    stand-in for what the page reads while it loads.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

import { FakeApi } from "./fake_api.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const webuiDir = path.resolve(here, "../../src/webui");
const { chromium } = createRequire(path.join(webuiDir, "package.json"))(
  "playwright-core",
);

export const chromiumPath = process.env.OM_CHROMIUM ?? "/usr/bin/chromium";

// A fresh profile per run; Playwright adds --headless and --no-sandbox itself.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "om-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page-only target: serves the standard output of `command` at "/" with the page's headers,
// and the few routes the page reads while it loads from a stand-in (FakeApi); anything else is
// 404.
export async function startStaticPage(command, args = []) {
  const page = execFileSync(command, args, { maxBuffer: 64 * 1024 * 1024 });
  const api = new FakeApi();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    req.resume();
    req.on("end", () => {
      if (req.method === "GET" && url.pathname === "/") {
        res.writeHead(200, {
          "Content-Type": "text/html; charset=utf-8",
          "Cache-Control": "no-store",
        });
        res.end(page);
        return;
      }
      if (
        url.pathname.startsWith("/api/") &&
        api.handle(req.method, url, res) !== false
      )
        return;
      res.writeHead(404);
      res.end();
    });
  });
  server.on("upgrade", (req, socket, head) => api.upgrade(req, socket, head));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((resolve) => {
        api.close();
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, "127.0.0.1", resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// Starts the program on a free port and waits for its start-up line on standard output.
export async function startServer(binary, options = {}) {
  // A free port can be taken by a parallel test before the program binds it: try another.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startServerOnce(binary, options);
    } catch (err) {
      if (attempt >= 5 || !String(err).includes("exited")) throw err;
    }
  }
}

// Options: `port` and `home` to start again where an earlier run was (the given home is kept on
// close); `uid`/`gid` to run the program as another user (its home is handed to that user).
async function startServerOnce(binary, options = {}) {
  const { timeoutMs = 20000, uid, gid } = options;
  const port = options.port ?? (await freePort());
  const ownHome = options.home === undefined;
  const home =
    options.home ?? fs.mkdtempSync(path.join(os.tmpdir(), "om-e2e-home-"));
  if (uid !== undefined && ownHome) fs.chownSync(home, uid, gid ?? uid);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
  };
  const child = spawn(binary, [String(port)], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
    ...(uid !== undefined ? { uid, gid: gid ?? uid } : {}),
  });
  const want = `http://127.0.0.1:${port}`;
  const started = new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(
      () => reject(new Error(`no start-up line within ${timeoutMs} ms`)),
      timeoutMs,
    );
    child.stdout.on("data", (chunk) => {
      out += chunk.toString("utf8");
      // The start-up line can come before the server thread has bound its port.
      if (
        out.includes(want) &&
        out.includes(`[API] REST API listening on ${want}/api/`)
      ) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before its start-up line`));
    });
  });
  try {
    await started;
  } catch (err) {
    child.kill("SIGKILL");
    if (ownHome) fs.rmSync(home, { recursive: true, force: true });
    throw err;
  }
  child.stdout.resume();
  return {
    url: `${want}/`,
    port,
    home,
    async close() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGINT");
        await exited;
      }
      if (ownHome) fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// Opens the target selected by the environment: OM_E2E_SERVER (the program) or OM_E2E_PAGE_CMD
// (a command printing the page).
export async function startTarget() {
  if (process.env.OM_E2E_SERVER) return startServer(process.env.OM_E2E_SERVER);
  if (process.env.OM_E2E_PAGE_CMD)
    return startStaticPage(process.env.OM_E2E_PAGE_CMD);
  throw new Error("set OM_E2E_SERVER or OM_E2E_PAGE_CMD");
}

// One JSON request to the program's API; the answer's status and body (null when it has none).
export async function callApi(server, method, route, body) {
  const res = await fetch(new URL(route, server.url), {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? null : JSON.parse(text) };
}

// Resolves once the page's event socket has delivered its first frame: the server greets every
// client it has registered, and events sent before that would never reach the page.
function eventSocketGreeted(page) {
  return new Promise((resolve) => {
    page.on("websocket", (ws) => {
      if (new URL(ws.url()).pathname === "/api/ws")
        ws.once("framereceived", () => resolve());
    });
  });
}

// Opens the page in a new tab and waits for the left panel's rows and for the page's event
// socket. Page errors and console errors other than the API's own answers (or a socket to the
// API that a stopped program refused) are collected in `errors`.
export async function openApp(browser, target) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => {
    const url = msg.location().url;
    if (
      msg.type() === "error" &&
      !url.includes("/favicon") &&
      !url.includes("/api/") &&
      !msg.text().includes("/api/")
    )
      errors.push(msg.text());
  });
  const greeted = eventSocketGreeted(page);
  await page.goto(target.url);
  await page.waitForSelector('.panel[data-side="left"] .files-table tbody tr');
  await greeted;
  return { page, errors };
}

// What the page sends on its terminal sockets of one side, as the server receives it: the
// sizes (text frames), the input bytes (binary frames), the sockets still open and how many
// were ever opened. Attach before the pane opens.
export function recordTerminal(page, side) {
  const term = { sizes: [], input: [], sockets: [], opened: 0 };
  const want = `/api/panel/${side}/terminal/ws`;
  page.on("websocket", (ws) => {
    if (new URL(ws.url()).pathname !== want) return;
    term.opened += 1;
    term.sockets.push(ws);
    ws.on("close", () => {
      term.sockets = term.sockets.filter((s) => s !== ws);
    });
    ws.on("framesent", ({ payload }) => {
      if (typeof payload === "string")
        term.sizes.push(JSON.parse(payload).resize);
      else term.input.push(Buffer.from(payload));
    });
  });
  return term;
}

// Polls `cond` (a plain function of the test's side) until it holds.
export async function eventually(cond, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
