// A stand-in for the program's API behind the page-only target (the page as the dump tool prints
// it, served without the program): the answers the page asks for while it loads, and an event
// socket that greets its clients as the program's does. Nothing it answers changes. Its panel
// states carry no label on their first level, which the program always gives (the local disk's
// is the machine's name), so that what the page shows without one can still be seen.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webuiDir = path.resolve(here, "../../src/webui");
const { WebSocketServer } = createRequire(path.join(webuiDir, "package.json"))(
  "ws",
);

const kFolders = {
  left: { path: "/", dirs: ["etc", "home"], files: ["readme.txt"] },
  right: { path: "/home", dirs: ["pics"], files: ["notes.txt", "data.tar.gz"] },
};

const kDrives = [
  {
    name: "Root",
    key: "root",
    path: "/",
    icon: "home.svg",
    kind: "root",
    subtitle: "",
    is_favorite: false,
    is_online: true,
  },
  {
    name: "Home",
    key: "home",
    path: "/home",
    icon: "at-home.svg",
    kind: "home",
    subtitle: "",
    is_favorite: false,
    is_online: true,
  },
];

const join = (dir, name) => (dir === "/" ? `/${name}` : `${dir}/${name}`);

function state(side) {
  const { path: dir, dirs, files } = kFolders[side];
  const levels = [{ name: "/", is_archive: false, label: null, icon: null }];
  for (const part of dir.split("/").filter(Boolean))
    levels.push({ name: part, is_archive: false, label: null, icon: null });
  const entry = (name, isDir) => ({
    name,
    path: join(dir, name),
    is_dir: isDir,
    size: isDir ? null : 0,
    modified: "2025-06-01 12:00:00",
  });
  return {
    levels,
    path: dir,
    entries: [
      ...dirs.map((d) => entry(d, true)),
      ...files.map((f) => entry(f, false)),
    ],
    showing_selector: false,
    selected: null,
    view_mode: "list",
    tabs: [{ id: 0, title: levels.at(-1).name }],
    active_tab: 0,
  };
}

export class FakeApi {
  constructor() {
    this.wss = new WebSocketServer({ noServer: true });
  }

  // Answers one request under /api/; false when the path is not one of these routes.
  handle(method, url, res) {
    const send = (value) => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (method !== "GET") return false;
    const panel = /^\/api\/panel\/(left|right)\/state$/.exec(url.pathname);
    if (panel) return send(state(panel[1]));
    if (url.pathname === "/api/drives") return send(kDrives);
    if (url.pathname === "/api/connections") return send([]);
    if (url.pathname === "/api/operations") return send([]);
    if (url.pathname === "/api/favorites/only") return send({ value: false });
    return false;
  }

  upgrade(req, socket, head) {
    if (new URL(req.url, "http://x").pathname !== "/api/ws") {
      socket.destroy();
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      for (const side of ["left", "right"])
        ws.send(JSON.stringify({ event: "terminal_state", open: false, side }));
      ws.send(
        JSON.stringify({
          event: "terminal_expanded",
          expanded: false,
          side: "",
        }),
      );
    });
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
  }
}
