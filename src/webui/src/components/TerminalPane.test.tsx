// @vitest-environment jsdom
// The pane with the real emulator, joined to a terminal socket of the loopback server.
import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { WebSocket as ServerSocket } from "ws";

import { kMaxInputFrame } from "../api/sockets";
import { clipboardAction } from "../terminal/emulator";
import { Backend, mount, sleep, waitUntil } from "./testing/harness";
import { TerminalPane } from "./TerminalPane";

vi.setConfig({ testTimeout: 10000 });

interface Frame {
  path: string;
  binary: boolean;
  data: Buffer;
}

const backend = new Backend();
const frames: Frame[] = [];
// When each size message arrived.
const arrivals: number[] = [];
const shells: { path: string; ws: ServerSocket }[] = [];
let clipboardText = "";
const copied: string[] = [];

beforeAll(async () => {
  // What jsdom lacks and the emulator asks for: the page's media queries.
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      readText: () => Promise.resolve(clipboardText),
      writeText: (t: string) => {
        copied.push(t);
        return Promise.resolve();
      },
    },
  });
  await backend.start();
});
afterAll(() => backend.stop());

beforeEach(() => {
  backend.reset();
  frames.length = 0;
  arrivals.length = 0;
  shells.length = 0;
  copied.length = 0;
  backend.server.upgrade = () => "accept";
  backend.server.onSocket = (ws, path) => {
    shells.push({ path, ws });
    ws.on("message", (data: Buffer, binary: boolean) => {
      frames.push({ path, binary, data });
      if (!binary) arrivals.push(Date.now());
    });
  };
});
afterEach(() => cleanup());

const input = () => frames.filter((f) => f.binary).map((f) => f.data.toString("utf8"));
const sizes = () => frames.filter((f) => !f.binary).map((f) => JSON.parse(f.data.toString("utf8")));

async function openPane(props: { side?: "left" | "right"; expanded?: boolean } = {}) {
  const calls: string[] = [];
  const ui = (side: "left" | "right", expanded: boolean) => (
    <TerminalPane
      side={side}
      expanded={expanded}
      onToggleExpand={() => calls.push("expand")}
      onClose={() => calls.push("close")}
    />
  );
  const view = mount(ui(props.side ?? "left", props.expanded ?? false), backend.api);
  const textarea = () =>
    view.container.querySelector<HTMLTextAreaElement>(".xterm-helper-textarea");
  const rows = () => view.container.querySelector(".xterm-rows")?.textContent ?? "";
  await waitUntil(() => textarea() !== null);
  return {
    view,
    calls,
    textarea,
    rows,
    rerender: (s: "left" | "right", e: boolean) => view.rerender(ui(s, e)),
  };
}

describe("TerminalPane", () => {
  it("shows its side, its buttons and the server's bytes; sends its size on open", async () => {
    const pane = await openPane({ side: "right" });
    const header = pane.view.container.querySelector(".web-terminal-header")!;
    expect(header.querySelector(".web-terminal-title")?.textContent).toBe("Terminal (Right)");
    const [expand, close] = header.querySelectorAll<HTMLButtonElement>(".web-terminal-btn");
    expect([expand!.title, close!.title]).toEqual(["Expand across both panels", "Close (F9)"]);
    fireEvent.click(expand!);
    fireEvent.click(close!);
    expect(pane.calls).toEqual(["expand", "close"]);

    await waitUntil(() => shells.length === 1);
    expect(shells[0]!.path).toBe("/api/panel/right/terminal/ws");
    await waitUntil(() => sizes().length === 1);
    expect(sizes()[0]).toEqual({ resize: { cols: 80, rows: 24 } });
    // Bytes, split inside a UTF-8 sequence, arrive as one text.
    const bytes = Buffer.from("héllo wörld", "utf8");
    shells[0]!.ws.send(bytes.subarray(0, 2));
    shells[0]!.ws.send(bytes.subarray(2));
    await waitUntil(() => pane.rows().includes("héllo wörld"));
  });

  it.each([
    ["Enter", { key: "Enter", code: "Enter", keyCode: 13 }, ["\r"]],
    ["Ctrl+C", { key: "c", code: "KeyC", keyCode: 67, ctrlKey: true }, ["\x03"]],
    [
      "Ctrl+Shift+C without a selection",
      { key: "C", code: "KeyC", keyCode: 67, ctrlKey: true, shiftKey: true },
      [],
    ],
  ] as const)("%s reaches the shell as %j", async (_n, init, want) => {
    const pane = await openPane();
    await waitUntil(() => sizes().length === 1);
    fireEvent.keyDown(pane.textarea()!, init);
    fireEvent.keyDown(pane.textarea()!, { key: "Escape", code: "Escape", keyCode: 27 });
    await waitUntil(() => input().includes("\x1b"));
    expect(input().slice(0, -1)).toEqual(want);
    expect(copied).toEqual([]);
  });

  it("Ctrl+Shift+V pastes the clipboard in frames the server accepts, and never sends V", async () => {
    const pane = await openPane();
    await waitUntil(() => sizes().length === 1);
    clipboardText = "x".repeat(40000) + "ü";
    const ev = { key: "V", code: "KeyV", keyCode: 86, ctrlKey: true, shiftKey: true };
    fireEvent.keyDown(pane.textarea()!, ev);
    await waitUntil(() => input().join("").length >= 40001);
    const pasted = frames.filter((f) => f.binary);
    expect(pasted.every((f) => f.data.length <= kMaxInputFrame)).toBe(true);
    expect(Buffer.concat(pasted.map((f) => f.data)).toString("utf8")).toBe(clipboardText);
    // An empty clipboard pastes nothing.
    clipboardText = "";
    frames.length = 0;
    fireEvent.keyDown(pane.textarea()!, ev);
    await sleep(50);
    expect(input()).toEqual([]);
  });

  it("a change of expanded refits once about 60 ms later; a second change drops the pending one", async () => {
    const pane = await openPane();
    await waitUntil(() => sizes().length === 1);
    const changed = Date.now();
    pane.rerender("left", true);
    await waitUntil(() => sizes().length === 2);
    expect(arrivals.at(-1)! - changed).toBeGreaterThanOrEqual(55);
    // Two changes in one go: only the last one's run remains.
    pane.rerender("left", false);
    pane.rerender("left", true);
    await sleep(200);
    expect(sizes()).toHaveLength(3);
  });

  it("a new side closes the old socket and opens the side's own", async () => {
    const pane = await openPane();
    await waitUntil(() => shells.length === 1);
    const closed = new Promise((r) => shells[0]!.ws.once("close", r));
    pane.rerender("right", false);
    await closed;
    await waitUntil(() => shells.length === 2);
    expect(shells[1]!.path).toBe("/api/panel/right/terminal/ws");
    expect(pane.view.container.querySelectorAll(".xterm")).toHaveLength(1);
    const gone = new Promise((r) => shells[1]!.ws.once("close", r));
    pane.view.unmount();
    await gone;
  });

  it("a socket the server closes, or refuses, is not reopened and typing has no effect", async () => {
    const before = backend.server.upgrades;
    const pane = await openPane();
    await waitUntil(() => shells.length === 1);
    shells[0]!.ws.send(Buffer.from("last words"));
    await waitUntil(() => pane.rows().includes("last words"));
    shells[0]!.ws.close();
    await sleep(100);
    fireEvent.keyDown(pane.textarea()!, { key: "Enter", code: "Enter", keyCode: 13 });
    await sleep(100);
    expect(backend.server.upgrades).toBe(before + 1);
    expect(input()).toEqual([]);
    expect(pane.rows()).toContain("last words");
    cleanup();

    backend.server.upgrade = () => 503;
    const down = await openPane();
    await sleep(150);
    fireEvent.keyDown(down.textarea()!, { key: "Enter", code: "Enter", keyCode: 13 });
    await act(() => sleep(100));
    expect(backend.server.upgrades).toBe(before + 2);
    expect(down.rows().trim()).toBe("");
  });
});

describe("clipboardAction", () => {
  it.each([
    [{ ctrlKey: true, shiftKey: true, code: "KeyC" }, "copy"],
    [{ ctrlKey: true, shiftKey: true, code: "KeyV" }, "paste"],
    [{ ctrlKey: true, shiftKey: false, code: "KeyC" }, null],
    [{ ctrlKey: false, shiftKey: true, code: "KeyV" }, null],
    [{ ctrlKey: true, shiftKey: true, code: "KeyX" }, null],
    // The physical key decides, whatever the layout writes on it.
    [{ ctrlKey: true, shiftKey: true, code: "KeyI" }, null],
  ])("%j gives %s", (key, want) => {
    expect(clipboardAction(key)).toBe(want);
  });
});
