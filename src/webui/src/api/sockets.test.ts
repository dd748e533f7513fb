import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiClient } from "./client";
import { dispatchServerEvent, kMaxInputFrame, socketOrigin, type EventCallbacks } from "./sockets";
import { sleep, TestServer, waitFor, WebSocket } from "./testing/server";

// The `ws` client has the browser's WebSocket interface (onopen, onmessage, binaryType, ...).
const Ws = WebSocket as unknown as new (url: string) => globalThis.WebSocket;

describe("socketOrigin", () => {
  it.each([
    [{ protocol: "http:", host: "127.0.0.1:8090" }, "ws://127.0.0.1:8090"],
    [{ protocol: "https:", host: "box.example:443" }, "wss://box.example:443"],
    [{ protocol: "http:", host: "localhost" }, "ws://localhost"],
  ])("%j gives %s", (loc, want) => {
    expect(socketOrigin(loc)).toBe(want);
  });
});

function spies() {
  return {
    onPanelUpdated: vi.fn(),
    onTerminalState: vi.fn(),
    onTerminalExpanded: vi.fn(),
    onOpenViewer: vi.fn(),
    onViewMode: vi.fn(),
    onCloseViewer: vi.fn(),
    onConnectionsDialog: vi.fn(),
    onOperationFailed: vi.fn(),
    onReconnect: vi.fn(),
  } satisfies Required<EventCallbacks>;
}

describe("dispatchServerEvent", () => {
  const state = { path: "/x", levels: [] };
  it.each([
    [{ event: "panel_updated", side: "left", state }, "onPanelUpdated", ["left", state]],
    [{ event: "terminal_state", open: true, side: "right" }, "onTerminalState", ["right", true]],
    [{ event: "terminal_expanded", expanded: false, side: "" }, "onTerminalExpanded", ["", false]],
    [
      { event: "open_viewer", mode: "edit", path: "/a", side: "left" },
      "onOpenViewer",
      ["left", "/a", "edit"],
    ],
    [{ event: "view_mode", mode: "tiles", side: "right" }, "onViewMode", ["right", "tiles"]],
    [{ event: "close_viewer", side: "left" }, "onCloseViewer", ["left"]],
    [{ event: "open_connections" }, "onConnectionsDialog", [true]],
    [{ event: "close_connections" }, "onConnectionsDialog", [false]],
    [
      { event: "operation_failed", message: "Permission denied (os error 13)", side: "right" },
      "onOperationFailed",
      ["right", "Permission denied (os error 13)"],
    ],
  ] as const)("%j calls %s", (msg, name, args) => {
    const cb = spies();
    dispatchServerEvent(JSON.stringify(msg), cb);
    for (const [key, fn] of Object.entries(cb)) {
      if (key === name) expect(fn).toHaveBeenCalledExactlyOnceWith(...args);
      else expect(fn).not.toHaveBeenCalled();
    }
  });

  it.each(["not json", "null", "42", "[1]", '{"event":"other","side":"left"}', '{"side":"left"}'])(
    "ignores %s",
    (text) => {
      const cb = spies();
      expect(() => dispatchServerEvent(text, cb)).not.toThrow();
      for (const fn of Object.values(cb)) expect(fn).not.toHaveBeenCalled();
    },
  );

  it("skips a missing callback and swallows a throwing one", () => {
    expect(() => dispatchServerEvent('{"event":"close_viewer","side":"left"}', {})).not.toThrow();
    const onCloseViewer = vi.fn(() => {
      throw new Error("boom");
    });
    expect(() =>
      dispatchServerEvent('{"event":"close_viewer","side":"left"}', { onCloseViewer }),
    ).not.toThrow();
    expect(onCloseViewer).toHaveBeenCalledOnce();
  });
});

describe("event socket", () => {
  const kDelay = 100;
  let server: TestServer;
  let received: string[];
  const stops: (() => void)[] = [];

  beforeEach(async () => {
    server = new TestServer();
    received = [];
    server.onSocket = (ws, path) => {
      expect(path).toBe("/api/ws");
      ws.on("message", (m) => received.push(String(m)));
      ws.send('{"event":"terminal_state","open":false,"side":"left"}');
    };
    await server.start();
  });
  afterEach(async () => {
    for (const stop of stops.splice(0)) stop();
    await server.stop();
  });

  const subscribe = (cb: EventCallbacks) => {
    const client = new ApiClient({
      socketBase: server.socketBase,
      WebSocket: Ws,
      reconnectDelayMs: kDelay,
    });
    const stop = client.subscribe(cb);
    stops.push(stop);
    return stop;
  };

  it("delivers events, sends nothing, and reconnects after a close", async () => {
    const onTerminalState = vi.fn();
    const onPanelUpdated = vi.fn();
    const onReconnect = vi.fn();
    subscribe({
      onTerminalState,
      onPanelUpdated,
      onReconnect,
      onCloseViewer: () => {
        throw new Error("x");
      },
    });
    await waitFor(() => onTerminalState.mock.calls.length === 1);
    const [first] = [...server.sockets];
    first?.send('{"event":"close_viewer","side":"left"}');
    first?.send("garbage");
    first?.send('{"event":"panel_updated","side":"right","state":{"path":"/p"}}');
    await waitFor(() => onPanelUpdated.mock.calls.length === 1);
    expect(onPanelUpdated).toHaveBeenCalledWith("right", { path: "/p" });
    expect(onReconnect).not.toHaveBeenCalled(); // the first open is no reconnect

    const closedAt = Date.now();
    first?.close();
    await waitFor(() => onTerminalState.mock.calls.length === 2);
    expect(Date.now() - closedAt).toBeGreaterThanOrEqual(kDelay * 0.9);
    expect(server.upgrades).toBe(2);
    await waitFor(() => onReconnect.mock.calls.length === 1);
    expect(received).toEqual([]);
  });

  it("stopping closes the socket and nothing reconnects", async () => {
    const onTerminalState = vi.fn();
    const stop = subscribe({ onTerminalState });
    await waitFor(() => server.sockets.size === 1);
    stop();
    await waitFor(() => server.sockets.size === 0);
    await sleep(kDelay * 4);
    expect(server.upgrades).toBe(1);
  });

  it("retries at a steady pace while the server is away and delivers again once it is back", async () => {
    server.upgrade = () => 503;
    const onTerminalState = vi.fn();
    subscribe({ onTerminalState });
    await waitFor(() => server.upgrades >= 4);
    const times = server.upgradeTimes.slice(0, 4);
    const gaps = times.slice(1).map((t, i) => t - (times[i] ?? t));
    for (const gap of gaps) {
      expect(gap).toBeGreaterThanOrEqual(kDelay * 0.9);
      expect(gap).toBeLessThan(kDelay * 10); // no growing back-off
    }
    const port = server.listeningPort;
    await server.stop();
    await sleep(kDelay * 3); // refused connections while nothing listens

    const back = new TestServer();
    back.onSocket = (ws) => ws.send('{"event":"terminal_state","open":true,"side":"right"}');
    await back.start(port);
    try {
      await waitFor(() => onTerminalState.mock.calls.length === 1);
      expect(onTerminalState).toHaveBeenCalledWith("right", true);
    } finally {
      for (const stop of stops.splice(0)) stop();
      await back.stop();
    }
    server = new TestServer(); // afterEach stops a fresh, unstarted one
    await server.start();
  });
});

describe("terminal socket", () => {
  let server: TestServer;
  let frames: { binary: boolean; data: Buffer }[];

  beforeEach(async () => {
    server = new TestServer();
    frames = [];
    server.onSocket = (ws) => {
      ws.on("message", (data: Buffer, isBinary: boolean) =>
        frames.push({ binary: isBinary, data }),
      );
    };
    await server.start();
  });
  afterEach(() => server.stop());

  const open = (handlers: Parameters<ApiClient["openTerminal"]>[1]) =>
    new ApiClient({ socketBase: server.socketBase, WebSocket: Ws }).openTerminal("left", handlers);

  it("sends only the last size change made while connecting, once, right after it opens", async () => {
    let path = "";
    server.onSocket = (ws, p) => {
      path = p;
      ws.on("message", (data: Buffer, isBinary: boolean) =>
        frames.push({ binary: isBinary, data }),
      );
    };
    const term = open({ onData: () => {} });
    term.resize(80, 24);
    term.send("dropped: not open yet");
    term.resize(100, 30);
    await waitFor(() => frames.length >= 1);
    await sleep(50);
    expect(path).toBe("/api/panel/left/terminal/ws");
    expect(frames).toHaveLength(1);
    expect(frames[0]?.binary).toBe(false);
    expect(frames[0]?.data.toString("utf8")).toBe('{"resize":{"cols":100,"rows":30}}');

    term.resize(120, 40); // open now: sent at once
    await waitFor(() => frames.length === 2);
    expect(frames[1]?.data.toString("utf8")).toBe('{"resize":{"cols":120,"rows":40}}');
    term.close();
  });

  it("sends input as UTF-8 binary frames of at most 16 KiB", async () => {
    const term = open({ onData: () => {} });
    await waitFor(() => server.sockets.size === 1);
    await sleep(20);
    term.send("h\u00e9llo \u2713");
    const paste = "x".repeat(kMaxInputFrame * 2) + "\u00e9".repeat(100);
    term.send(paste);
    await waitFor(() => frames.length === 4);
    expect(frames.every((f) => f.binary)).toBe(true);
    expect(frames[0]?.data.toString("utf8")).toBe("h\u00e9llo \u2713");
    expect(frames.slice(1).map((f) => f.data.length)).toEqual([
      kMaxInputFrame,
      kMaxInputFrame,
      200,
    ]);
    expect(Buffer.concat(frames.slice(1).map((f) => f.data)).toString("utf8")).toBe(paste);
    term.close();
  });

  it("hands each message over as bytes, reports the close and drops later input", async () => {
    const chunks: number[][] = [];
    const onClose = vi.fn();
    const term = open({ onData: (b) => chunks.push([...b]), onClose });
    await waitFor(() => server.sockets.size === 1);
    const [ws] = [...server.sockets];
    ws?.send(Buffer.from([1, 2, 0, 255]));
    ws?.send("\u00e9");
    await waitFor(() => chunks.length === 2);
    expect(chunks).toEqual([
      [1, 2, 0, 255],
      [0xc3, 0xa9],
    ]);
    ws?.close();
    await waitFor(() => onClose.mock.calls.length === 1);
    term.send("late");
    term.resize(1, 1);
    await sleep(30);
    expect(frames).toEqual([]);
  });
});
