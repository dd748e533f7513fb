import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { ApiClient } from "./client";
import { ApiError } from "./http";
import { TestServer, type Answer, type Recorded } from "./testing/server";
import type { ApiConnection } from "./types";

const server = new TestServer();
let client: ApiClient;

beforeAll(async () => {
  await server.start();
  client = new ApiClient({ baseUrl: server.origin, socketBase: server.socketBase });
});
afterAll(() => server.stop());
beforeEach(() => {
  server.requests.length = 0;
  server.answer = () => ({ status: 200, body: '{"ok":true}' });
});

const conn: ApiConnection = {
  name: "box",
  protocol: "sftp",
  host: "example.org",
  port: 22,
  user: "me",
  pass: "pw",
};

interface RouteCase {
  name: string;
  call: (c: ApiClient) => Promise<unknown>;
  method: string;
  path: string;
  // undefined: the request has no body
  body?: unknown;
  json?: boolean; // the JSON content type is sent
  answer?: string;
  gives?: unknown;
}

const kRoutes: RouteCase[] = [
  {
    name: "fetchState",
    call: (c) => c.fetchState("left"),
    method: "GET",
    path: "/api/panel/left/state",
    answer: '{"path":"/"}',
    gives: { path: "/" },
  },
  {
    name: "enter",
    call: (c) => c.enter("right", "a b"),
    method: "POST",
    path: "/api/panel/right/enter",
    body: { name: "a b" },
    json: true,
    gives: undefined,
  },
  {
    name: "goUp",
    call: (c) => c.goUp("left"),
    method: "POST",
    path: "/api/panel/left/up",
    json: true,
  },
  {
    name: "goBack",
    call: (c) => c.goBack("left"),
    method: "POST",
    path: "/api/panel/left/back",
    json: true,
  },
  {
    name: "goForward",
    call: (c) => c.goForward("right"),
    method: "POST",
    path: "/api/panel/right/forward",
    json: true,
  },
  {
    name: "breadcrumb",
    call: (c) => c.breadcrumb("left", 2),
    method: "POST",
    path: "/api/panel/left/breadcrumb",
    body: { level: 2 },
    json: true,
  },
  {
    name: "goHome",
    call: (c) => c.goHome("left"),
    method: "POST",
    path: "/api/panel/left/home",
    json: true,
  },
  {
    name: "addTab",
    call: (c) => c.addTab("left"),
    method: "POST",
    path: "/api/panel/left/tabs/add",
    json: true,
  },
  {
    name: "closeTab",
    call: (c) => c.closeTab("left", 3),
    method: "POST",
    path: "/api/panel/left/tabs/3/close",
    json: true,
  },
  {
    name: "switchTab",
    call: (c) => c.switchTab("right", 0),
    method: "POST",
    path: "/api/panel/right/tabs/0/activate",
    json: true,
  },
  {
    name: "getDrives",
    call: (c) => c.getDrives(),
    method: "GET",
    path: "/api/drives",
    answer: "[]",
    gives: [],
  },
  {
    name: "activateSource",
    call: (c) => c.activateSource("left", "net:box"),
    method: "POST",
    path: "/api/panel/left/activate",
    body: { key: "net:box" },
    json: true,
  },
  {
    name: "getConnections",
    call: (c) => c.getConnections(),
    method: "GET",
    path: "/api/connections",
    answer: '[{"name":"x"}]',
    gives: [{ name: "x" }],
  },
  {
    name: "saveConnection",
    call: (c) => c.saveConnection(conn),
    method: "POST",
    path: "/api/connections",
    body: conn,
    json: true,
  },
  {
    name: "deleteConnection",
    call: (c) => c.deleteConnection("my box/2"),
    method: "DELETE",
    path: "/api/connections/my%20box%2F2",
  },
  {
    name: "setConnectionsDialog",
    call: (c) => c.setConnectionsDialog(true),
    method: "POST",
    path: "/api/connections/dialog",
    body: { open: true },
    json: true,
  },
  {
    name: "exportConnections without password",
    call: (c) => c.exportConnections(),
    method: "POST",
    path: "/api/connections/export",
    body: {},
    json: true,
    answer: '{"data":"TEXT"}',
    gives: "TEXT",
  },
  {
    name: "exportConnections with password",
    call: (c) => c.exportConnections("s3"),
    method: "POST",
    path: "/api/connections/export",
    body: { password: "s3" },
    json: true,
    answer: '{"data":"E"}',
    gives: "E",
  },
  {
    name: "importConnections without password",
    call: (c) => c.importConnections("{}"),
    method: "POST",
    path: "/api/connections/import",
    body: { data: "{}" },
    json: true,
    answer: '{"imported":4}',
    gives: 4,
  },
  {
    name: "importConnections with password",
    call: (c) => c.importConnections("D", "pw"),
    method: "POST",
    path: "/api/connections/import",
    body: { data: "D", password: "pw" },
    json: true,
    answer: '{"imported":0}',
    gives: 0,
  },
  {
    name: "connectTo",
    call: (c) => c.connectTo("right", conn),
    method: "POST",
    path: "/api/connect",
    body: { side: "right", connection: conn },
    json: true,
  },
  {
    name: "toggleFavorite",
    call: (c) => c.toggleFavorite("/media/usb"),
    method: "POST",
    path: "/api/favorites/toggle",
    body: { path: "/media/usb" },
    json: true,
  },
  {
    name: "getFavoritesOnly",
    call: (c) => c.getFavoritesOnly(),
    method: "GET",
    path: "/api/favorites/only",
    answer: '{"value":false}',
    gives: false,
  },
  {
    name: "setFavoritesOnly",
    call: (c) => c.setFavoritesOnly(true),
    method: "POST",
    path: "/api/favorites/only",
    body: { value: true },
    json: true,
  },
  {
    name: "readFile",
    call: (c) => c.readFile("left", "/a b/c&d?.txt"),
    method: "GET",
    path: "/api/panel/left/file?path=%2Fa%20b%2Fc%26d%3F.txt",
    answer: '{"path":"/x","content":"hi","is_binary":false}',
    gives: { path: "/x", content: "hi", is_binary: false },
  },
  {
    name: "writeFile",
    call: (c) => c.writeFile("right", "/n.txt", "line\n"),
    method: "PUT",
    path: "/api/panel/right/file",
    body: { path: "/n.txt", content: "line\n" },
    json: true,
  },
  {
    name: "deleteEntries",
    call: (c) => c.deleteEntries("left", ["/a", "/b"]),
    method: "POST",
    path: "/api/panel/left/delete",
    body: { paths: ["/a", "/b"] },
    json: true,
  },
  {
    name: "mkdir",
    call: (c) => c.mkdir("left", "new"),
    method: "POST",
    path: "/api/panel/left/mkdir",
    body: { name: "new" },
    json: true,
  },
  {
    name: "openNative",
    call: (c) => c.openNative("left", "/f"),
    method: "POST",
    path: "/api/panel/left/open-native",
    body: { path: "/f" },
    json: true,
  },
  {
    name: "closeViewerWindows",
    call: (c) => c.closeViewerWindows(),
    method: "POST",
    path: "/api/windows/close-extra",
    json: true,
  },
  {
    name: "renameEntry",
    call: (c) => c.renameEntry("left", "/old", "new"),
    method: "POST",
    path: "/api/panel/left/rename",
    body: { old_path: "/old", new_name: "new" },
    json: true,
  },
  {
    name: "copyEntries",
    call: (c) => c.copyEntries("left", "right", ["/a"]),
    method: "POST",
    path: "/api/panel/right/copy",
    body: { src_side: "left", paths: ["/a"] },
    json: true,
  },
  {
    name: "moveEntries",
    call: (c) => c.moveEntries("right", "left", ["/b"]),
    method: "POST",
    path: "/api/panel/left/move",
    body: { src_side: "right", paths: ["/b"] },
    json: true,
  },
  {
    name: "getOperations",
    call: (c) => c.getOperations(),
    method: "GET",
    path: "/api/operations",
    answer: "[]",
    gives: [],
  },
  {
    name: "cancelOperation",
    call: (c) => c.cancelOperation(7),
    method: "POST",
    path: "/api/operations/7/cancel",
    json: true,
  },
  {
    name: "setTerminalExpanded",
    call: (c) => c.setTerminalExpanded("right", false),
    method: "POST",
    path: "/api/panel/right/terminal/expand",
    body: { expanded: false },
    json: true,
  },
  {
    name: "setViewMode",
    call: (c) => c.setViewMode("left", "tiles"),
    method: "POST",
    path: "/api/panel/left/view-mode",
    body: { mode: "tiles" },
    json: true,
  },
];

describe("ApiClient routes", () => {
  it.each(kRoutes.map((r) => [r.name, r] as const))("%s", async (_name, r) => {
    server.answer = () => ({ status: 200, body: r.answer ?? '{"ok":true}' });
    const got = await r.call(client);
    expect(got).toEqual(r.gives);
    expect(server.requests).toHaveLength(1);
    const req = server.requests[0] as Recorded;
    expect(req.method).toBe(r.method);
    expect(req.path).toBe(r.path);
    expect(req.headers["content-type"]).toBe(r.json ? "application/json" : undefined);
    if (r.body === undefined) expect(req.body.length).toBe(0);
    else expect(JSON.parse(req.body.toString("utf8"))).toEqual(r.body);
  });

  it("getFileUrl names the stream route and sends nothing", async () => {
    await expect(client.getFileUrl("right", "/v/a b.mp4")).resolves.toBe(
      `${server.origin}/api/panel/right/file/stream?path=%2Fv%2Fa%20b.mp4`,
    );
    expect(server.requests).toHaveLength(0);
  });

  it("uploadFile sends the raw bytes with no content type of its own", async () => {
    const bytes = new Uint8Array([0, 1, 2, 255, 10, 13]);
    await client.uploadFile("left", "/in/x y.bin", new File([bytes], "x y.bin"));
    const req = server.requests[0] as Recorded;
    expect(req.method).toBe("POST");
    expect(req.path).toBe("/api/panel/left/upload?path=%2Fin%2Fx%20y.bin");
    expect(req.headers["content-type"]).toBeUndefined();
    expect([...req.body]).toEqual([...bytes]);
  });
});

describe("failed answers", () => {
  const kFailures: [string, Answer, string][] = [
    ["503 with an empty body", { status: 503 }, "503 Service Unavailable"],
    [
      "400 with error",
      { status: 400, body: '{"error":"bad view mode \\"x\\""}' },
      'bad view mode "x"',
    ],
    ["500 JSON without error", { status: 500, body: '{"needs":1}' }, '{"needs":1}'],
    ["500 with error null", { status: 500, body: '{"error":null}' }, '{"error":null}'],
    ["404 with a number as error", { status: 404, body: '{"error":42}' }, "42"],
    ["400 with an empty error", { status: 400, body: '{"error":""}' }, "400 Bad Request"],
    [
      "413 plain text",
      { status: 413, body: "payload too large", contentType: "text/plain" },
      "413 Payload Too Large",
    ],
    ["500 JSON string", { status: 500, body: '"oops"' }, '"oops"'],
    ["302 is not a success", { status: 302, body: "" }, "302 Found"],
  ];
  it.each(kFailures)("%s", async (_name, answer, message) => {
    server.answer = () => answer;
    const err: unknown = await client.goUp("left").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe(message);
    expect((err as ApiError).status).toBe(answer.status);
  });

  it("an unreachable server rejects with the fetch facility's own error", async () => {
    const down = new TestServer();
    await down.start();
    const origin = down.origin;
    await down.stop();
    const err: unknown = await new ApiClient({ baseUrl: origin })
      .getDrives()
      .catch((e: unknown) => e);
    expect(err).toBeInstanceOf(TypeError);
  });
});
