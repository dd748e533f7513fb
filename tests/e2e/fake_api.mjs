// A small stand-in for the program's API, for browser tests that run before the program serves
// the page: an in-memory folder tree behind the panel routes the client uses, and the event
// socket, which pushes panel_updated after every change as the program does.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webuiDir = path.resolve(here, "../../src/webui");
const { WebSocketServer } = createRequire(path.join(webuiDir, "package.json"))("ws");

const kTree = {
  "/": { dirs: ["etc", "home"], files: { "readme.txt": "Hello from the fake tree.\n" } },
  "/etc": { dirs: [], files: { "hosts": "127.0.0.1 localhost\n" } },
  "/home": { dirs: ["pics"], files: { "notes.txt": "one\ntwo\n", "data.tar.gz": "" } },
  "/home/pics": { dirs: [], files: {} },
};

const parentOf = (p) => (p === "/" ? "/" : p.slice(0, p.lastIndexOf("/")) || "/");
const join = (dir, name) => (dir === "/" ? `/${name}` : `${dir}/${name}`);

export class FakeApi {
  constructor() {
    this.tree = structuredClone(kTree);
    this.paths = { left: "/", right: "/home" };
    // The start button shows the source selector page, as the program's home does.
    this.selector = { left: false, right: false };
    this.wss = new WebSocketServer({ noServer: true });
    this.requests = [];
    // Event sockets accepted so far, so a test can wait until its page listens.
    this.socketsAccepted = 0;
  }

  state(side) {
    const dir = this.paths[side];
    const node = this.tree[dir];
    const levels = [{ name: "/", is_archive: false, label: null, icon: null }];
    for (const part of dir.split("/").filter(Boolean)) {
      levels.push({ name: part, is_archive: false, label: null, icon: null });
    }
    const entries = [
      ...node.dirs.map((d) => ({ name: d, path: join(dir, d), is_dir: true, size: null, modified: null })),
      ...Object.entries(node.files).map(([f, text]) => ({
        name: f,
        path: join(dir, f),
        is_dir: false,
        size: Buffer.byteLength(text),
        modified: "2025-06-01 12:00:00",
      })),
    ];
    return {
      levels,
      path: dir,
      entries,
      showing_selector: this.selector[side],
      selected: null,
      view_mode: "list",
      tabs: [{ id: 0, title: path.posix.basename(dir) || "/" }],
      active_tab: 0,
    };
  }

  push(side) {
    const frame = JSON.stringify({ event: "panel_updated", side, state: this.state(side) });
    for (const ws of this.wss.clients) ws.send(frame);
  }

  // Answers one request under /api/; false when the path is not one of these routes.
  handle(method, url, body, res) {
    this.requests.push(`${method} ${url.pathname}`);
    const send = (status, value) => {
      res.writeHead(status, value === undefined ? {} : { "Content-Type": "application/json" });
      res.end(value === undefined ? "" : JSON.stringify(value));
    };
    const ok = () => send(200, { ok: true });
    const m = /^\/api\/panel\/(left|right)\/(.+)$/.exec(url.pathname);
    if (url.pathname === "/api/drives" && method === "GET") {
      return send(200, [
        { name: "Root", key: "/", path: "/", icon: "home.svg", kind: "root", subtitle: "/", is_favorite: false, is_online: true },
        { name: "Home", key: "/home", path: "/home", icon: "at-home.svg", kind: "home", subtitle: "/home", is_favorite: true, is_online: true },
      ]);
    }
    if (url.pathname === "/api/connections" && method === "GET") return send(200, []);
    if (url.pathname === "/api/favorites/only") return method === "GET" ? send(200, { value: false }) : ok();
    if (url.pathname === "/api/operations") return send(200, []);
    if (url.pathname === "/api/windows/close-extra") return send(503);
    if (!m) return false;
    const [, side, rest] = m;
    const dir = this.paths[side];
    const after = (fn) => {
      ok();
      setTimeout(() => {
        if (fn() !== false) this.push(side);
      }, 20);
    };
    switch (`${method} ${rest}`) {
      case "GET state":
        return send(200, this.state(side));
      case "POST enter":
        return after(() => {
          const next = join(dir, body.name);
          if (!this.tree[next]) return false;
          this.paths[side] = next;
        });
      case "POST up":
        return after(() => {
          this.paths[side] = parentOf(dir);
        });
      case "POST home":
        return after(() => {
          this.selector[side] = true;
        });
      case "POST activate":
        return after(() => {
          if (!this.tree[body.key]) return false;
          this.paths[side] = body.key;
          this.selector[side] = false;
        });
      case "POST mkdir":
        return after(() => {
          const next = join(dir, body.name);
          this.tree[dir].dirs.push(body.name);
          this.tree[next] = { dirs: [], files: {} };
        });
      case "GET file": {
        const p = url.searchParams.get("path");
        const text = this.tree[parentOf(p)]?.files[path.posix.basename(p)];
        return text === undefined
          ? send(500, { error: "No such file or directory (os error 2)" })
          : send(200, { path: p, content: text, is_binary: false });
      }
      case "PUT file": {
        this.tree[parentOf(body.path)].files[path.posix.basename(body.path)] = body.content;
        this.push(side);
        return ok();
      }
      case "POST view-mode":
      case "POST open-native":
        return send(503);
      default:
        return ok();
    }
  }

  upgrade(req, socket, head) {
    if (new URL(req.url, "http://x").pathname !== "/api/ws") {
      socket.destroy();
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.socketsAccepted += 1;
      ws.send(JSON.stringify({ event: "terminal_state", open: false, side: "left" }));
      ws.send(JSON.stringify({ event: "terminal_state", open: false, side: "right" }));
      ws.send(JSON.stringify({ event: "terminal_expanded", expanded: false, side: "" }));
    });
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
  }
}
