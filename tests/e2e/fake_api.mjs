// A small stand-in for the program's API, for browser tests that run before the program serves
// the page: an in-memory folder tree behind the panel routes the client uses, the event socket,
// which pushes panel_updated after every change as the program does, the saved connections with
// their export and import, and a terminal socket per side whose "shell" echoes what it is sent.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webuiDir = path.resolve(here, "../../src/webui");
const { WebSocketServer } = createRequire(path.join(webuiDir, "package.json"))(
  "ws",
);

const kTree = {
  "/": {
    dirs: ["etc", "home"],
    files: { "readme.txt": "Hello from the fake tree.\n" },
  },
  "/etc": { dirs: [], files: { hosts: "127.0.0.1 localhost\n" } },
  "/home": {
    dirs: ["pics"],
    files: { "notes.txt": "one\ntwo\n", "data.tar.gz": "" },
  },
  "/home/pics": { dirs: [], files: {} },
};

const parentOf = (p) =>
  p === "/" ? "/" : p.slice(0, p.lastIndexOf("/")) || "/";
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
    this.terminalWss = new WebSocketServer({ noServer: true });
    // Per side: the size messages and the input bytes the pane sent, and the open sockets.
    this.terminals = {
      left: { sizes: [], input: [], sockets: [] },
      right: { sizes: [], input: [], sockets: [] },
    };
    // Saved connections as the program keeps them, secrets included.
    this.connections = [];
  }

  // The list the browser gets: the four secrets null.
  listedConnections() {
    return this.connections.map((c) => ({
      ...c,
      pass: null,
      passphrase: null,
      tunnel_pass: null,
      tunnel_passphrase: null,
    }));
  }

  // An absent or empty secret keeps the stored one of the same name.
  saveConnection(record) {
    const old = this.connections.find((c) => c.name === record.name);
    const merged = { ...record };
    for (const key of [
      "pass",
      "passphrase",
      "tunnel_pass",
      "tunnel_passphrase",
    ]) {
      if (!merged[key] && old?.[key]) merged[key] = old[key];
    }
    this.connections = [
      ...this.connections.filter((c) => c.name !== record.name),
      merged,
    ];
  }

  // Stands in for the export envelope: the encrypted form only hides its list behind the password.
  exportText(password) {
    if (!password)
      return JSON.stringify(
        { om_connections: 1, connections: this.listedConnections() },
        null,
        2,
      );
    const payload = Buffer.from(
      JSON.stringify({ password, connections: this.connections }),
    ).toString("base64");
    return JSON.stringify(
      { om_connections: 1, encrypted: true, data: payload },
      null,
      2,
    );
  }

  importText(text, password) {
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      return { error: "not an ombrel connections file" };
    }
    if (
      typeof envelope !== "object" ||
      envelope === null ||
      !("om_connections" in envelope)
    ) {
      return { error: "not an ombrel connections file" };
    }
    let list = envelope.connections;
    if (envelope.encrypted === true) {
      if (!password) return { error: "needs-password" };
      const inner = JSON.parse(
        Buffer.from(envelope.data, "base64").toString("utf8"),
      );
      if (inner.password !== password) return { error: "wrong password" };
      list = inner.connections;
    }
    for (const c of list) this.saveConnection(c);
    return { imported: list.length };
  }

  state(side) {
    const dir = this.paths[side];
    const node = this.tree[dir];
    const levels = [{ name: "/", is_archive: false, label: null, icon: null }];
    for (const part of dir.split("/").filter(Boolean)) {
      levels.push({ name: part, is_archive: false, label: null, icon: null });
    }
    const entries = [
      ...node.dirs.map((d) => ({
        name: d,
        path: join(dir, d),
        is_dir: true,
        size: null,
        modified: null,
      })),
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
    const frame = JSON.stringify({
      event: "panel_updated",
      side,
      state: this.state(side),
    });
    for (const ws of this.wss.clients) ws.send(frame);
  }

  // Answers one request under /api/; false when the path is not one of these routes.
  handle(method, url, body, res) {
    this.requests.push(`${method} ${url.pathname}`);
    const send = (status, value) => {
      res.writeHead(
        status,
        value === undefined ? {} : { "Content-Type": "application/json" },
      );
      res.end(value === undefined ? "" : JSON.stringify(value));
    };
    const ok = () => send(200, { ok: true });
    const m = /^\/api\/panel\/(left|right)\/(.+)$/.exec(url.pathname);
    if (url.pathname === "/api/drives" && method === "GET") {
      return send(200, [
        {
          name: "Root",
          key: "/",
          path: "/",
          icon: "home.svg",
          kind: "root",
          subtitle: "/",
          is_favorite: false,
          is_online: true,
        },
        {
          name: "Home",
          key: "/home",
          path: "/home",
          icon: "at-home.svg",
          kind: "home",
          subtitle: "/home",
          is_favorite: true,
          is_online: true,
        },
      ]);
    }
    if (url.pathname === "/api/connections" && method === "GET")
      return send(200, this.listedConnections());
    if (url.pathname === "/api/connections" && method === "POST") {
      this.saveConnection(body);
      return ok();
    }
    const named = /^\/api\/connections\/([^/]+)$/.exec(url.pathname);
    if (named && method === "DELETE") {
      const name = decodeURIComponent(named[1]);
      this.connections = this.connections.filter((c) => c.name !== name);
      return ok();
    }
    if (url.pathname === "/api/connections/export" && method === "POST") {
      return send(200, { data: this.exportText(body.password) });
    }
    if (url.pathname === "/api/connections/import" && method === "POST") {
      const result = this.importText(body.data, body.password);
      return result.error ? send(500, result) : send(200, result);
    }
    if (url.pathname === "/api/favorites/only")
      return method === "GET" ? send(200, { value: false }) : ok();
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
        this.tree[parentOf(body.path)].files[path.posix.basename(body.path)] =
          body.content;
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
    const pathname = new URL(req.url, "http://x").pathname;
    const terminal = /^\/api\/panel\/(left|right)\/terminal\/ws$/.exec(
      pathname,
    );
    if (terminal) {
      this.terminalWss.handleUpgrade(req, socket, head, (ws) =>
        this.runShell(terminal[1], ws),
      );
      return;
    }
    if (pathname !== "/api/ws") {
      socket.destroy();
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.socketsAccepted += 1;
      ws.send(
        JSON.stringify({ event: "terminal_state", open: false, side: "left" }),
      );
      ws.send(
        JSON.stringify({ event: "terminal_state", open: false, side: "right" }),
      );
      ws.send(
        JSON.stringify({
          event: "terminal_expanded",
          expanded: false,
          side: "",
        }),
      );
    });
  }

  // The side's "shell": a prompt, then every input byte echoed back, a carriage return with a
  // line feed. Size messages are text frames and are only recorded.
  runShell(side, ws) {
    const term = this.terminals[side];
    term.sockets.push(ws);
    ws.on("close", () => {
      term.sockets = term.sockets.filter((s) => s !== ws);
    });
    ws.on("message", (data, isBinary) => {
      if (!isBinary) {
        term.sizes.push(JSON.parse(data.toString("utf8")).resize);
        return;
      }
      term.input.push(Buffer.from(data));
      ws.send(
        Buffer.from(data.toString("latin1").replaceAll("\r", "\r\n"), "latin1"),
      );
    });
    ws.send(Buffer.from(`fake shell on the ${side}\r\n$ `));
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    for (const ws of this.terminalWss.clients) ws.terminate();
    this.wss.close();
    this.terminalWss.close();
  }
}
