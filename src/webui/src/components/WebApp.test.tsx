// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { ApiPanelState, PanelSide } from "../api/types";
import { Backend, drive, entry, mount, panelState, sleep } from "./testing/harness";
import { initialTheme, WebApp } from "./WebApp";

vi.setConfig({ testTimeout: 10000 });

describe("initialTheme", () => {
  it.each([
    ["", "dark"],
    ["?theme=light", "light"],
    ["?x=1&theme=light", "light"],
    ["?theme=dark", "dark"],
    ["?theme=LIGHT", "dark"],
    ["?theme=", "dark"],
  ] as const)("%j gives %s", (search, want) => {
    expect(initialTheme(search)).toBe(want);
  });
});

const backend = new Backend();
beforeAll(() => backend.start());
afterAll(() => backend.stop());

const states: Record<PanelSide, ApiPanelState> = { left: panelState(), right: panelState() };
const alerts: string[] = [];

beforeEach(() => {
  backend.reset();
  alerts.length = 0;
  vi.spyOn(window, "alert").mockImplementation((m?: unknown) => void alerts.push(String(m)));
  states.left = panelState({
    path: "/d",
    levels: [
      { name: "/", is_archive: false },
      { name: "d", is_archive: false },
    ],
    entries: [entry("a"), entry("b"), entry("c"), entry("sub", true)],
  });
  states.right = panelState({ path: "/", entries: [entry("r1")] });
  backend.on("GET", /^\/api\/panel\/(left|right)\/state$/, (req) => ({
    status: 200,
    body: JSON.stringify(req.path.includes("/left/") ? states.left : states.right),
  }));
  backend.json("GET", "/api/drives", [drive("Root", "root", "/"), drive("box", "net", "")]);
  backend.json("GET", "/api/connections", [
    { name: "box", protocol: "ftp", host: "h", port: 21, user: "u" },
  ]);
  backend.json("GET", "/api/favorites/only", { value: false });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  window.history.replaceState(null, "", "/");
});

type App = Awaited<ReturnType<typeof start>>;

async function start(props: { captureKeys?: boolean; embedded?: boolean } = {}) {
  const view = mount(<WebApp {...props} />, backend.api);
  const panel = (side: PanelSide) =>
    view.container.querySelector<HTMLElement>(`.panel[data-side="${side}"]`)!;
  const row = (side: PanelSide, name: string) =>
    [...panel(side).querySelectorAll<HTMLElement>(".files-table tbody tr")].find(
      (r) => r.querySelector(".file-name-txt")?.textContent === name,
    )!;
  const footer = (side: PanelSide) => panel(side).querySelector(".panel-footer-info")?.textContent;
  const key = (k: string, init: KeyboardEventInit = {}) =>
    fireEvent.keyDown(window, { key: k, ...init });
  const dialogTitle = () =>
    view.container.querySelector(".modal-overlay .modal-title")?.textContent ?? null;
  await waitFor(() => {
    expect(footer("left")).not.toBe("Loading…");
    expect(footer("right")).not.toBe("Loading…");
    expect(backend.server.sockets.size).toBe(1);
  });
  return { view, panel, row, footer, key, dialogTitle };
}

describe("WebApp", () => {
  it("shows the title, the panels with left active, the badge count and ten function keys", async () => {
    const app = await start();
    expect(app.view.container.querySelector(".header-title")?.textContent).toBe(
      "Ombrel - Dual-Pane File Manager",
    );
    expect(app.panel("left").classList.contains("active")).toBe(true);
    expect(app.panel("right").classList.contains("active")).toBe(false);
    await waitFor(() =>
      expect(app.view.container.querySelector(".connections-badge")?.textContent).toBe(
        "Connections (1)",
      ),
    );
    const keys = [...app.view.container.querySelectorAll(".fkey-btn")].map((b) => b.textContent);
    expect(keys).toEqual([
      "F1Help",
      "F2Rename",
      "F3View",
      "F4Edit",
      "F5Copy",
      "F6Move",
      "F7NewFolder",
      "F8Delete",
      "F9Terminal",
      "F10Quit",
    ]);
  });

  it("Tab and a click in a panel change the active side", async () => {
    const app = await start();
    app.key("Tab");
    expect(app.panel("right").classList.contains("active")).toBe(true);
    fireEvent.click(app.panel("left").querySelector(".panel-footer-info")!);
    expect(app.panel("left").classList.contains("active")).toBe(true);
  });

  it("applies panel_updated events from the event socket", async () => {
    const app = await start();
    act(() =>
      backend.push({
        event: "panel_updated",
        side: "right",
        state: panelState({ entries: [entry("x"), entry("y")] }),
      }),
    );
    await waitFor(() => expect(app.footer("right")).toBe("2 item(s)"));
    act(() => backend.push({ event: "view_mode", side: "right", mode: "small" }));
    await waitFor(() =>
      expect(app.panel("right").querySelector(".files-grid.medium")).not.toBeNull(),
    );
  });

  it.each([
    ["F2 with nothing selected opens no dialog", [], "F2", null, ""],
    ["F8 with three selected asks about 3 items", ["a", "b", "c"], "F8", "Delete Item", "3 items"],
    ["Delete with one selected names it", ["b"], "Delete", "Delete Item", "b"],
    ["F2 starts with the current name", ["c"], "F2", "Rename Item", "c"],
    ["F1 opens the help", [], "F1", "Keyboard Shortcuts", ""],
    ["F10 opens the quit dialog", [], "F10", "Disconnect Session", ""],
  ])("%s", async (_n, selected, k, title, text) => {
    const app = await start();
    for (const name of selected) fireEvent.click(app.row("left", name), { ctrlKey: true });
    app.key(k);
    expect(app.dialogTitle()).toBe(title);
    if (title === "Delete Item")
      expect(app.view.container.querySelector(".modal-text b")?.textContent).toBe(text);
    if (title === "Rename Item")
      expect(app.view.container.querySelector<HTMLInputElement>(".modal-input")?.value).toBe(text);
  });

  it("with a dialog open, F-keys, Tab and letters do nothing", async () => {
    const app = await start();
    app.key("F1");
    app.key("Tab");
    app.key("F10");
    app.key("b");
    expect(app.dialogTitle()).toBe("Keyboard Shortcuts");
    expect(app.panel("left").classList.contains("active")).toBe(true);
    expect(app.footer("left")).toBe("4 item(s)");
  });

  it("with the focus in a terminal's input, F9 goes to the terminal", async () => {
    const app = await start();
    const ta = document.createElement("textarea");
    ta.className = "xterm-helper-textarea";
    document.body.append(ta);
    ta.focus();
    app.key("F9");
    expect(app.panel("left").querySelector(".web-terminal")).toBeNull();
    ta.remove();
    app.key("F9");
    expect(app.panel("left").querySelector(".web-terminal")).not.toBeNull();
  });

  it("letters jump in the active panel, but not from a text field", async () => {
    const app = await start();
    app.key("s");
    expect(app.footer("left")).toBe("Selected: sub");
    const input = document.createElement("input");
    document.body.append(input);
    input.focus();
    app.key("a");
    expect(app.footer("left")).toBe("Selected: sub");
    input.remove();
    app.key("a", { ctrlKey: true });
    expect(app.footer("left")).toBe("Selected: sub");
  });

  it("F5 with the other panel on the selector page alerts and sends nothing", async () => {
    states.right = panelState({ showing_selector: true });
    const app = await start();
    await waitFor(() => expect(app.footer("right")).toBe("Sources available: 2"));
    app.key("F5");
    expect(alerts).toEqual(["Select an item to copy first."]);
    fireEvent.click(app.row("left", "a"));
    app.key("F6");
    expect(alerts[1]).toBe("Destination panel is on the Select Source page.");
    await sleep(50);
    expect(backend.server.requests.filter((r) => /copy|move/.test(r.path))).toHaveLength(0);
  });

  it("F5 copies the selection to the other side, then reloads both panels", async () => {
    const app = await start();
    fireEvent.click(app.row("left", "a"));
    fireEvent.click(app.row("left", "c"), { ctrlKey: true });
    const before = backend.server.requests.length;
    app.key("F5");
    await waitFor(() => expect(backend.server.requests.length).toBe(before + 3));
    const sent = backend.server.requests.slice(before).map((r) => `${r.method} ${r.path}`);
    expect(sent).toEqual([
      "POST /api/panel/right/copy",
      "GET /api/panel/left/state",
      "GET /api/panel/right/state",
    ]);
    expect(backend.bodies("POST", "/api/panel/right/copy")).toEqual([
      { src_side: "left", paths: ["/d/a", "/d/c"] },
    ]);
  });

  it.each([
    ["F5", "/api/panel/right/copy", (app: App) => app.key("F5")],
    [
      "F7",
      "/api/panel/left/mkdir",
      (app: App) => {
        app.key("F7");
        const input = app.view.container.querySelector<HTMLInputElement>(".modal-input")!;
        fireEvent.change(input, { target: { value: "new" } });
        fireEvent.keyDown(input, { key: "Enter" });
      },
    ],
  ])("a failed %s shows the server's text in the active panel's footer", async (_k, route, run) => {
    backend.on("POST", route, {
      status: 500,
      body: '{"error":"Read-only file system (os error 30)"}',
    });
    const app = await start();
    fireEvent.click(app.row("left", "a"));
    run(app);
    await waitFor(() =>
      expect(app.footer("left")).toBe("Error: Read-only file system (os error 30)"),
    );
    expect(app.footer("right")).toBe("1 item(s)");
  });

  it("a file command's later failure shows where it was started, through new states, until the next command there", async () => {
    const app = await start();
    fireEvent.click(app.row("left", "a"));
    app.key("F5");
    await waitFor(() => expect(backend.requests("POST", "/api/panel/right/copy")).toHaveLength(1));
    // The copy's route is the right panel's; the user acted from the left one.
    act(() =>
      backend.push({
        event: "operation_failed",
        message: "Permission denied (os error 13)",
        side: "right",
      }),
    );
    await waitFor(() => expect(app.footer("left")).toBe("Error: Permission denied (os error 13)"));
    await waitFor(() => expect(app.footer("right")).toBe("1 item(s)"));
    const later = panelState({ path: "/d", entries: [entry("a"), entry("later")] });
    act(() => backend.push({ event: "panel_updated", side: "left", state: later }));
    await waitFor(() => expect(app.row("left", "later")).toBeDefined());
    expect(app.footer("left")).toBe("Error: Permission denied (os error 13)");
    expect(app.panel("left").querySelector(".panel-footer-info.error")).not.toBeNull();

    // A command in the other panel leaves it; one in this panel clears it.
    app.key("Tab");
    app.key("F7");
    const input = app.view.container.querySelector<HTMLInputElement>(".modal-input")!;
    fireEvent.change(input, { target: { value: "new" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(backend.requests("POST", "/api/panel/right/mkdir")).toHaveLength(1));
    act(() =>
      backend.push({
        event: "operation_failed",
        message: "File exists (os error 17)",
        side: "right",
      }),
    );
    await waitFor(() => expect(app.footer("right")).toBe("Error: File exists (os error 17)"));
    expect(app.footer("left")).toBe("Error: Permission denied (os error 13)");
    fireEvent.click(app.panel("left").querySelector('[data-cmd="refresh"]')!);
    await waitFor(() => expect(app.footer("left")).toBe("4 item(s)"));
    expect(app.footer("right")).toBe("Error: File exists (os error 17)");
  });

  it("a connection delete that fails shows the server's text and reads the lists again", async () => {
    states.right = panelState({ showing_selector: true });
    backend.on("DELETE", "/api/connections/box", {
      status: 404,
      body: '{"error":"no saved connection named \\"box\\""}',
    });
    const app = await start();
    await waitFor(() => expect(app.footer("right")).toBe("Sources available: 2"));
    // Another page deleted it meanwhile.
    backend.json("GET", "/api/connections", []);
    backend.json("GET", "/api/drives", [drive("Root", "root", "/")]);
    const row = () =>
      [...app.panel("right").querySelectorAll<HTMLElement>(".drive-row")].find(
        (r) => r.querySelector(".drive-name")?.textContent === "box",
      );
    const del = () =>
      row()!.querySelector<HTMLButtonElement>(
        '[title="Delete connection"], [title="Click again to delete"]',
      )!;
    fireEvent.click(del());
    fireEvent.click(del());
    await waitFor(() => expect(app.footer("right")).toBe('Error: no saved connection named "box"'));
    await waitFor(() => expect(row()).toBeUndefined());
    expect(app.view.container.querySelector(".connections-badge")?.textContent).toBe(
      "Connections (0)",
    );
    expect(app.footer("left")).toBe("4 item(s)");
  });

  it("F3 on a folder alerts; on a file opens the viewer and sends open-native", async () => {
    backend.json("GET", "/api/panel/left/file", {
      path: "/d/a",
      content: "hello",
      is_binary: false,
    });
    const app = await start();
    app.key("F3");
    expect(alerts).toEqual(["Select a file first."]);
    fireEvent.click(app.row("left", "sub"));
    app.key("F3");
    expect(alerts[1]).toBe("Cannot open a folder — pick a file.");
    fireEvent.click(app.row("left", "a"));
    app.key("F4");
    await waitFor(() =>
      expect(app.view.container.querySelector<HTMLTextAreaElement>(".viewer-text")?.value).toBe(
        "hello",
      ),
    );
    expect(backend.bodies("POST", "/api/panel/left/open-native")).toEqual([{ path: "/d/a" }]);
    app.key("F1");
    expect(app.dialogTitle()).not.toBe("Keyboard Shortcuts");
    fireEvent.click(screen.getByText("Close"));
    await waitFor(() =>
      expect(backend.requests("POST", "/api/windows/close-extra")).toHaveLength(1),
    );
    expect(app.view.container.querySelector(".viewer-card")).toBeNull();
  });

  it("events that would replace or close a modified editor ask first", async () => {
    backend.json("GET", "/api/panel/left/file", {
      path: "/d/a",
      content: "hello",
      is_binary: false,
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const app = await start();
    fireEvent.click(app.row("left", "a"));
    app.key("F4");
    const text = () => app.view.container.querySelector<HTMLTextAreaElement>(".viewer-text");
    await waitFor(() => expect(text()?.value).toBe("hello"));
    fireEvent.change(text()!, { target: { value: "edited" } });
    act(() => backend.push({ event: "close_viewer", side: "left" }));
    act(() => backend.push({ event: "open_viewer", side: "left", path: "/d/b", mode: "view" }));
    await waitFor(() => expect(confirm).toHaveBeenCalledTimes(2));
    expect(text()?.value).toBe("edited");
    expect(app.view.container.querySelector(".viewer-path")?.textContent).toBe("/d/a");
    confirm.mockReturnValue(true);
    act(() => backend.push({ event: "close_viewer", side: "left" }));
    await waitFor(() => expect(app.view.container.querySelector(".viewer-card")).toBeNull());
    // A clean viewer is replaced without a question.
    act(() => backend.push({ event: "open_viewer", side: "left", path: "/d/a", mode: "view" }));
    await waitFor(() => expect(text()?.value).toBe("hello"));
    act(() => backend.push({ event: "close_viewer", side: "left" }));
    await waitFor(() => expect(app.view.container.querySelector(".viewer-card")).toBeNull());
    expect(confirm).toHaveBeenCalledTimes(3);
  });

  it("after the event socket reopens, both panels and the sources are read again", async () => {
    const app = await start();
    const count = (path: string) => backend.requests("GET", path).length;
    const before = {
      left: count("/api/panel/left/state"),
      right: count("/api/panel/right/state"),
      drives: count("/api/drives"),
      connections: count("/api/connections"),
    };
    states.left = panelState({ entries: [entry("after-restart")] });
    for (const ws of backend.server.sockets) ws.close();
    await waitFor(() => expect(app.footer("left")).toBe("1 item(s)"));
    expect(count("/api/panel/right/state")).toBe(before.right + 1);
    expect(count("/api/panel/left/state")).toBe(before.left + 1);
    await waitFor(() => expect(count("/api/drives")).toBe(before.drives + 1));
    expect(count("/api/connections")).toBe(before.connections + 1);
  });

  it("Rename works on the entry it was opened for, even after a state cleared the selection", async () => {
    const app = await start();
    fireEvent.click(app.row("left", "b"));
    app.key("F2");
    act(() => backend.push({ event: "panel_updated", side: "left", state: states.left }));
    await waitFor(() => expect(app.footer("left")).toBe("4 item(s)"));
    const input = app.view.container.querySelector<HTMLInputElement>(".modal-input")!;
    fireEvent.change(input, { target: { value: "renamed" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/panel/left/rename")).toEqual([
        { old_path: "/d/b", new_name: "renamed" },
      ]),
    );
  });

  it("the new-folder dialog creates the trimmed name on Enter and ignores blanks", async () => {
    const app = await start();
    app.key("F7");
    const input = app.view.container.querySelector<HTMLInputElement>(".modal-input")!;
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(app.dialogTitle()).toBe("Create New Directory");
    fireEvent.change(input, { target: { value: "  new one " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(app.dialogTitle()).toBeNull();
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/panel/left/mkdir")).toEqual([{ name: "new one" }]),
    );
  });

  it("a panel's rename button works on that panel and renames its current item", async () => {
    const app = await start();
    fireEvent.click(app.row("right", "r1"));
    fireEvent.click(app.panel("right").querySelector('[data-cmd="rename"]')!);
    expect(app.panel("right").classList.contains("active")).toBe(true);
    const input = app.view.container.querySelector<HTMLInputElement>(".modal-input")!;
    fireEvent.change(input, { target: { value: "r2" } });
    fireEvent.click(screen.getAllByText("Rename").find((b) => b.closest(".modal-buttons"))!);
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/panel/right/rename")).toEqual([
        { old_path: "/d/r1", new_name: "r2" },
      ]),
    );
  });

  it("F7 and its button do nothing while the active panel shows the selector page", async () => {
    states.left = panelState({ showing_selector: true });
    const app = await start();
    expect(app.footer("left")).toBe("Sources available: 2");
    app.key("F7");
    fireEvent.click(app.view.container.querySelector('.fkey-btn[data-cmd="new-folder"]')!);
    expect(app.dialogTitle()).toBeNull();
    expect(
      app.panel("left").querySelector<HTMLButtonElement>('[data-cmd="new-folder"]')?.disabled,
    ).toBe(true);
    app.key("Tab");
    app.key("F7");
    expect(app.dialogTitle()).toBe("Create New Directory");
  });

  it("keys do nothing while the connection form of the selector page is open", async () => {
    states.left = panelState({ showing_selector: true });
    const app = await start();
    fireEvent.click(screen.getByText("Add connection"));
    app.key("F1");
    app.key("Tab");
    expect(app.dialogTitle()).toBe("New Connection");
    expect(app.panel("left").classList.contains("active")).toBe(true);
  });

  it("saving a connection from a panel's selector page saves, reloads the lists and connects that side", async () => {
    states.right = panelState({ showing_selector: true });
    const app = await start();
    fireEvent.click(app.panel("right").querySelector(".select-source-heading .modal-btn")!);
    const input = (n: string) =>
      app.view.container.querySelector<HTMLInputElement>(`[name="${n}"]`)!;
    fireEvent.change(input("name"), { target: { value: "site" } });
    fireEvent.change(input("host"), { target: { value: "h" } });
    const drivesBefore = backend.requests("GET", "/api/drives").length;
    fireEvent.click(screen.getByText("Save & Connect"));
    await waitFor(() => expect(backend.requests("POST", "/api/connect")).toHaveLength(1));
    const conn = { name: "site", protocol: "ftp", host: "h", port: 21, user: "" };
    expect(backend.bodies("POST", "/api/connections")).toEqual([conn]);
    expect(backend.bodies("POST", "/api/connect")).toEqual([{ side: "right", connection: conn }]);
    expect(backend.requests("GET", "/api/drives").length).toBe(drivesBefore + 1);
  });

  it("a click outside a dialog's card closes it", async () => {
    const app = await start();
    app.key("F10");
    fireEvent.mouseDown(app.view.container.querySelector(".modal-overlay")!);
    fireEvent.click(app.view.container.querySelector(".modal-overlay")!);
    expect(app.dialogTitle()).toBeNull();
  });

  it("terminal events and buttons open, expand and close the pane", async () => {
    const app = await start();
    act(() => backend.push({ event: "terminal_state", side: "right", open: true }));
    await waitFor(() => expect(app.panel("right").querySelector(".web-terminal")).not.toBeNull());
    fireEvent.click(app.panel("right").querySelector('[data-cmd="expand-terminal"]')!);
    expect(app.panel("right").classList.contains("term-expanded")).toBe(true);
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/panel/right/terminal/expand")).toEqual([
        { expanded: true },
      ]),
    );
    fireEvent.click(app.panel("right").querySelector('[data-cmd="terminal"]')!);
    expect(app.panel("right").querySelector(".web-terminal")).toBeNull();
    expect(app.panel("right").classList.contains("term-expanded")).toBe(false);
    expect(app.panel("left").classList.contains("active")).toBe(true);
  });

  it("the theme button switches between the themes", async () => {
    window.history.replaceState(null, "", "/?theme=light");
    const app = await start();
    const win = app.view.container.firstElementChild!;
    expect(win.className).toBe("app-window light-theme");
    const btn = app.view.container.querySelector<HTMLElement>(".theme-toggle-btn")!;
    expect(btn.title).toBe("Switch to Dark Theme");
    fireEvent.click(btn);
    expect(win.className).toBe("app-window");
    expect(btn.title).toBe("Switch to Light Theme");
  });

  it("fills its container when embedded", async () => {
    const app = await start({ embedded: true });
    expect(app.view.container.firstElementChild?.classList.contains("embedded")).toBe(true);
  });

  it("without captureKeys the keys do nothing but the function-key bar still works", async () => {
    const app = await start({ captureKeys: false });
    app.key("F1");
    expect(app.dialogTitle()).toBeNull();
    fireEvent.click(app.view.container.querySelector('[data-cmd="help"]')!);
    expect(app.dialogTitle()).toBe("Keyboard Shortcuts");
  });

  it("the connections badge reloads the lists and opens the dialog; events open and close it", async () => {
    const app = await start();
    const drivesBefore = backend.requests("GET", "/api/drives").length;
    fireEvent.click(app.view.container.querySelector(".connections-badge")!);
    expect(app.dialogTitle()).toBe("Manage FTP/SFTP Connections");
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/connections/dialog")).toEqual([{ open: true }]),
    );
    expect(backend.requests("GET", "/api/drives").length).toBe(drivesBefore + 1);
    act(() => backend.push({ event: "close_connections" }));
    await waitFor(() => expect(app.dialogTitle()).toBeNull());
    app.key("F1");
    act(() => backend.push({ event: "close_connections" }));
    await sleep(50);
    expect(app.dialogTitle()).toBe("Keyboard Shortcuts");
  });
});
