// @vitest-environment jsdom
/// <reference types="node" />
import { File as NodeFile } from "node:buffer";

import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { createRef } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { ApiDrive, ApiPanelState } from "../api/types";
import { PanelView, type PanelHandle, type PanelViewProps } from "./PanelView";
import { Backend, drive, entry, mount, panelState, sleep, waitUntil } from "./testing/harness";

const backend = new Backend();
beforeAll(() => backend.start());
afterAll(() => backend.stop());
beforeEach(() => backend.reset());
afterEach(() => cleanup());

const twoLevels = panelState({
  levels: [
    { name: "/", is_archive: false },
    { name: "d", is_archive: false },
  ],
  path: "/d",
  entries: [entry("sub", true), entry("a.txt"), entry("b.zip"), entry("c.bin", false, 5368709120)],
});

// The panel's state reads recorded after the first request to `path`: a read from mounting can
// still land after the rows are shown, so reads are counted from the command on.
function statesReadAfter(path: string): number {
  const all = backend.server.requests;
  const at = all.findIndex((r) => (r.path.split("?")[0] ?? "") === path);
  if (at < 0) return -1;
  return all.slice(at + 1).filter((r) => r.method === "GET" && r.path === "/api/panel/left/state")
    .length;
}

function show(state: ApiPanelState, props: Partial<PanelViewProps> = {}) {
  backend.json("GET", "/api/panel/left/state", state);
  const ref = createRef<PanelHandle>();
  const calls: string[] = [];
  const cb =
    (name: string) =>
    (...args: unknown[]) =>
      calls.push([name, ...args.map((a) => JSON.stringify(a))].join(" "));
  const view = mount(
    <PanelView
      side="left"
      active
      drives={[]}
      connections={[]}
      favoritesOnly={false}
      terminalOpen={false}
      terminalExpanded={false}
      onActivate={cb("activate")}
      onNewFolder={cb("newFolder")}
      onRename={cb("rename")}
      onDelete={cb("delete")}
      onToggleFavorite={cb("toggleFavorite")}
      onSetFavoritesOnly={cb("favoritesOnly")}
      onSaveConnection={cb("save")}
      onDeleteConnection={cb("deleteConnection")}
      onOpenFile={cb("openFile")}
      onToggleTerminalExpand={cb("expand")}
      onCloseTerminal={cb("terminal")}
      {...props}
      ref={ref}
    />,
    backend.api,
  );
  const footer = () => view.container.querySelector(".panel-footer-info")!;
  const rowNames = () =>
    [...view.container.querySelectorAll(".files-table tbody tr")].map(
      (r) => r.querySelector(".file-name-txt")?.textContent,
    );
  const row = (name: string) =>
    [...view.container.querySelectorAll(".files-table tbody tr")].find(
      (r) => r.querySelector(".file-name-txt")?.textContent === name,
    )!;
  const button = (cmd: string) =>
    view.container.querySelector<HTMLButtonElement>(`[data-cmd="${cmd}"]`)!;
  return { view, ref, calls, footer, rowNames, row, button };
}

type Shown = ReturnType<typeof show>;

describe("PanelView", () => {
  it("loads its state on mount and lists the entries with sizes and dates", async () => {
    const p = show(twoLevels);
    expect(p.footer().textContent).toBe("Loading…");
    await waitFor(() => expect(p.footer().textContent).toBe("4 item(s)"));
    expect(p.rowNames()).toEqual(["..", "sub", "a.txt", "b.zip", "c.bin"]);
    expect(p.row("c.bin").textContent).toContain("5.0 GB");
    expect(p.row("sub").querySelectorAll("td")[2]?.textContent).toBe("");
    expect(p.row("..").querySelectorAll("td")[1]?.textContent).toBe("—");
    expect(p.button("up").disabled).toBe(false);
  });

  it("at the root has no .. row and Up is disabled; empty tabs give the tab /", async () => {
    const p = show(panelState({ entries: [entry("a")], tabs: [] }));
    await waitFor(() => expect(p.footer().textContent).toBe("1 item(s)"));
    expect(p.rowNames()).toEqual(["a"]);
    expect(p.button("up").disabled).toBe(true);
    const tabs = p.view.container.querySelectorAll(".panel-tab");
    expect(tabs).toHaveLength(1);
    expect(tabs[0]?.textContent).toContain("/");
    expect(p.view.container.querySelector(".tab-eject")).toBeNull();
  });

  it("selects with clicks and modifiers and shows the selection in the footer", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    fireEvent.click(p.row("sub"));
    expect(p.footer().textContent).toBe("Selected: sub");
    fireEvent.click(p.row("b.zip"), { shiftKey: true });
    expect(p.footer().textContent).toBe("Selected: 3 items");
    expect(p.ref.current?.selectedPaths()).toEqual(["/d/sub", "/d/a.txt", "/d/b.zip"]);
    fireEvent.click(p.row("a.txt"), { ctrlKey: true });
    expect(p.ref.current?.selectedPaths()).toEqual(["/d/sub", "/d/b.zip"]);
    fireEvent.click(p.row(".."));
    expect(p.ref.current?.selectedPaths()).toEqual(["/d/sub", "/d/b.zip"]);
    fireEvent.click(p.row("b.zip"));
    fireEvent.click(p.row("b.zip"));
    expect(p.footer().textContent).toBe("4 item(s)");
  });

  it.each([
    ["a folder", "sub", "/api/panel/left/enter", { name: "sub" }],
    ["an archive", "b.zip", "/api/panel/left/enter", { name: "b.zip" }],
    ["..", "..", "/api/panel/left/up", undefined],
  ])(
    "a double click on %s sends its command and waits in Loading…",
    async (_n, name, path, body) => {
      const p = show(twoLevels);
      await waitFor(() => expect(p.rowNames()).toHaveLength(5));
      fireEvent.doubleClick(p.row(name));
      expect(p.footer().textContent).toBe("Loading…");
      await waitFor(() => expect(backend.requests("POST", path)).toHaveLength(1));
      if (body) expect(backend.bodies("POST", path)).toEqual([body]);
      await sleep(50);
      expect(p.footer().textContent).toBe("Loading…");
      act(() => p.ref.current?.applyState(panelState({ entries: [entry("x")] })));
      expect(p.footer().textContent).toBe("1 item(s)");
    },
  );

  it("a double click on a plain file opens it through the root", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    fireEvent.doubleClick(p.row("a.txt"));
    expect(p.calls).toContain('openFile "/d/a.txt"');
  });

  it("a failed reload shows the error in red and keeps the listing", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    backend.on("GET", "/api/panel/left/state", { status: 500, body: '{"error":"disk gone"}' });
    act(() => void p.ref.current?.reload());
    await waitFor(() => expect(p.footer().textContent).toBe("Error: disk gone"));
    expect(p.footer().classList.contains("error")).toBe(true);
    expect(p.rowNames()).toHaveLength(5);
  });

  it.each([
    ["Refresh", "/api/panel/left/refresh", (p: Shown) => fireEvent.click(p.button("refresh"))],
    ["Up", "/api/panel/left/up", (p: Shown) => fireEvent.click(p.button("up"))],
    ["Back", "/api/panel/left/back", (p: Shown) => fireEvent.click(p.button("back"))],
    [
      "entering a folder",
      "/api/panel/left/enter",
      (p: Shown) => fireEvent.doubleClick(p.row("sub")),
    ],
    [
      "a breadcrumb",
      "/api/panel/left/breadcrumb",
      (p: Shown) =>
        fireEvent.click(p.view.container.querySelector(".breadcrumb-home:not(.breadcrumb-start)")!),
    ],
  ])("a failed %s shows the server's text in red and leaves Loading…", async (_n, route, press) => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    backend.on("POST", route, { status: 500, body: '{"error":"Permission denied (os error 13)"}' });
    press(p);
    expect(p.footer().textContent).toBe("Loading…");
    await waitFor(() =>
      expect(p.footer().textContent).toBe("Error: Permission denied (os error 13)"),
    );
    expect(p.footer().classList.contains("error")).toBe(true);
    expect(p.rowNames()).toHaveLength(5);
    expect(backend.requests("POST", route)).toHaveLength(1);
    // The next state clears the error.
    act(() => p.ref.current?.applyState(twoLevels));
    expect(p.footer().textContent).toBe("4 item(s)");
  });

  it("a command answered without an event reads the state itself instead of staying on Loading…", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    fireEvent.click(p.view.container.querySelector(".add-tab-btn")!);
    expect(p.footer().textContent).toBe("Loading…");
    await waitFor(() => expect(p.footer().textContent).toBe("4 item(s)"));
    expect(backend.requests("POST", "/api/panel/left/tabs/add")).toHaveLength(1);
    await waitFor(() => expect(statesReadAfter("/api/panel/left/tabs/add")).toBe(1));
    expect(p.calls).not.toContain("activate");
  });

  it("a command whose state arrives as an event reads nothing more", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    backend.on("POST", "/api/panel/left/refresh", () => {
      p.ref.current?.applyState(panelState({ entries: [entry("new-folder", true)] }));
      return { status: 200, body: '{"ok":true}' };
    });
    fireEvent.click(p.button("refresh"));
    await waitFor(() => expect(p.rowNames()).toEqual(["new-folder"]));
    await sleep(400);
    expect(statesReadAfter("/api/panel/left/refresh")).toBe(0);
  });

  it("the second click of a double click keeps the file selected", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    fireEvent.click(p.row("a.txt"), { detail: 1 });
    fireEvent.click(p.row("a.txt"), { detail: 2 });
    fireEvent.doubleClick(p.row("a.txt"));
    expect(p.ref.current?.selectedPath()).toBe("/d/a.txt");
    fireEvent.click(p.row("a.txt"), { detail: 1 });
    expect(p.ref.current?.selectedName()).toBeUndefined(); // a single click still toggles off
  });

  it("a big folder puts only the rows in view in the page; selection covers the whole list", async () => {
    const names = Array.from({ length: 10_000 }, (_, i) => `f${String(i).padStart(5, "0")}`);
    const p = show(panelState({ entries: names.map((n) => entry(n)) }));
    await waitFor(() => expect(p.footer().textContent).toBe("10000 item(s)"));
    const rendered = () => p.rowNames().filter((n) => n !== undefined);
    expect(rendered().length).toBeLessThan(100);
    expect(rendered()[0]).toBe("f00000");
    fireEvent.click(p.row("f00000"));

    const scroller = p.view.container.querySelector<HTMLElement>(".files-table-wrap")!;
    scroller.scrollTop = 30 * 9_990;
    fireEvent.scroll(scroller);
    expect(rendered()).toContain("f09999");
    expect(rendered()).not.toContain("f00000");
    expect(rendered().length).toBeLessThan(100);
    fireEvent.click(p.row("f09999"), { shiftKey: true });
    expect(p.ref.current?.selectedPaths()).toHaveLength(10_000);
    expect(p.footer().textContent).toBe("Selected: 10000 items");

    // Quick jump to an entry out of view scrolls it in.
    fireEvent.click(p.row("f09999"));
    act(() => void p.ref.current?.quickJump("f"));
    expect(p.ref.current?.selectedName()).toBe("f00000");
    expect(scroller.scrollTop).toBe(0);
  });

  it("view-mode buttons switch at once, send the server's name and ignore a failure", async () => {
    backend.on("POST", "/api/panel/left/view-mode", { status: 503 });
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    fireEvent.click(p.view.container.querySelector('[data-mode="tiles"]')!);
    expect(p.view.container.querySelector(".files-grid.tiles")).not.toBeNull();
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/panel/left/view-mode")).toEqual([{ mode: "large" }]),
    );
    const metas = [...p.view.container.querySelectorAll(".grid-item-meta")].map(
      (m) => m.textContent,
    );
    expect(metas).toEqual(["Folder", "10 B", "10 B", "5.0 GB"]);
    act(() =>
      p.ref.current?.applyState(panelState({ entries: [entry("n", false, null)], view_mode: "" })),
    );
    expect(p.view.container.querySelector(".grid-item-meta")?.textContent).toBe("0 KB");
    // Every navigation repeats the server's mode: the same mode again keeps the user's choice,
    // a different one is applied.
    act(() => p.ref.current?.applyState(panelState({ view_mode: "list" })));
    expect(p.view.container.querySelector(".files-grid.tiles")).not.toBeNull();
    act(() => p.ref.current?.applyState(panelState({ view_mode: "large" })));
    expect(p.view.container.querySelector(".files-grid.medium")).not.toBeNull();
    act(() => p.ref.current?.applyState(panelState({ view_mode: "list" })));
    expect(p.view.container.querySelector(".files-table")).not.toBeNull();
  });

  it("quick jump wraps around and a state clears the selection", async () => {
    const p = show(panelState({ entries: [entry("a1"), entry("b1"), entry("b2")] }));
    await waitFor(() => expect(p.rowNames()).toHaveLength(3));
    fireEvent.click(p.row("b2"));
    let moved = false;
    act(() => {
      moved = p.ref.current!.quickJump("b");
    });
    expect(moved).toBe(true);
    expect(p.ref.current?.selectedName()).toBe("b1");
    act(() => {
      moved = p.ref.current!.quickJump("z");
    });
    expect(moved).toBe(false);
    expect(p.ref.current?.selectedName()).toBe("b1");
    act(() => p.ref.current?.applyState(panelState({ entries: [entry("a1")] })));
    expect(p.ref.current?.selectedName()).toBeUndefined();
  });

  it("the dialog buttons make the panel active before asking the root", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    expect(p.button("rename").disabled).toBe(true);
    expect(p.button("delete").disabled).toBe(true);
    fireEvent.click(p.row("a.txt"));
    p.calls.length = 0;
    fireEvent.click(p.button("rename"));
    expect(p.calls).toEqual(["activate", "rename"]);
    p.calls.length = 0;
    fireEvent.click(p.button("back"));
    expect(p.calls).toEqual([]);
  });

  it("files dropped on the selector page are not uploaded", async () => {
    const p = show(panelState({ showing_selector: true }));
    await waitFor(() => expect(p.footer().textContent).toBe("Sources available: 0"));
    expect(p.button("new-folder").disabled).toBe(true);
    const area = p.view.container.querySelector(".panel-view-content")!;
    const file = new File(["x"], "x.txt");
    fireEvent.drop(area, { dataTransfer: { files: [file], types: ["Files"] } });
    await sleep(50);
    expect(backend.server.requests.filter((r) => r.path.includes("/upload"))).toHaveLength(0);
  });

  it("files dropped on the list are uploaded into the folder and the panel reloads", async () => {
    const p = show(twoLevels);
    await waitFor(() => expect(p.rowNames()).toHaveLength(5));
    const area = p.view.container.querySelector(".panel-view-content")!;
    fireEvent.dragOver(area, { dataTransfer: { types: ["Files"], files: [] } });
    expect(area.classList.contains("drop-target")).toBe(true);
    // Node's own File: the fetch under the test sends Node's blobs, not jsdom's.
    const file = new NodeFile(["hi"], "n e.txt");
    fireEvent.drop(area, { dataTransfer: { files: [file], types: ["Files"] } });
    await waitFor(() => expect(statesReadAfter("/api/panel/left/upload")).toBe(1));
    const up = backend.server.requests.find((r) => r.path.includes("/upload"));
    expect(up?.path).toBe("/api/panel/left/upload?path=%2Fd%2Fn%20e.txt");
    expect(area.classList.contains("drop-target")).toBe(false);
  });
});

describe("PanelView source menu", () => {
  const drives: ApiDrive[] = [
    drive("Root", "root", "/"),
    drive("Home", "home", "/home/user", { is_favorite: true }),
    drive("Gone", "drive", "/media/gone", { is_online: false }),
    drive("box", "net", ""),
  ];

  it("shows the longest matching drive as the current source and activates a picked one", async () => {
    const p = show(panelState({ path: "/home/user/docs" }), { drives });
    await waitFor(() => expect(p.footer().textContent).toBe("0 item(s)"));
    const tab = p.view.container.querySelector<HTMLElement>(".panel-tab.active")!;
    expect(tab.textContent).toContain("Home");
    fireEvent.click(tab);
    const items = () => [...p.view.container.querySelectorAll<HTMLElement>(".dropdown-item")];
    expect(items().map((i) => i.textContent)).toEqual(["Root", "Home", "Gone", "box"]);
    expect(items()[1]?.classList.contains("active")).toBe(true);
    expect(p.view.container.querySelectorAll(".dropdown-divider")).toHaveLength(1);

    fireEvent.click(items()[0]!.querySelector(".dropdown-star")!);
    expect(p.calls).toContain('toggleFavorite "/"');
    expect(items()).toHaveLength(4);

    fireEvent.click(items()[2]!);
    expect(items()).toHaveLength(0);
    expect(p.footer().textContent).toBe("0 item(s)");

    fireEvent.click(tab);
    fireEvent.click(items()[3]!);
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/panel/left/activate")).toEqual([{ key: "net:box" }]),
    );
    expect(p.footer().textContent).toBe("Loading…");
  });

  it("with favourites only lists the favourites and the current source", async () => {
    const p = show(panelState({ path: "/etc" }), { drives, favoritesOnly: true });
    await waitFor(() => expect(p.footer().textContent).toBe("0 item(s)"));
    fireEvent.click(p.view.container.querySelector(".panel-tab.active")!);
    const names = [...p.view.container.querySelectorAll(".dropdown-item")].map(
      (i) => i.textContent,
    );
    expect(names).toEqual(["Root", "Home"]);
  });

  it("a click elsewhere in the window closes the menu", async () => {
    const p = show(panelState(), { drives });
    await waitFor(() => expect(p.footer().textContent).toBe("0 item(s)"));
    fireEvent.click(p.view.container.querySelector(".panel-tab.active")!);
    expect(p.view.container.querySelector(".dropdown-menu")).not.toBeNull();
    fireEvent.click(document.body);
    expect(p.view.container.querySelector(".dropdown-menu")).toBeNull();
    fireEvent.click(p.view.container.querySelector(".panel-tab.active")!);
    fireEvent.click(p.button("refresh"));
    expect(p.view.container.querySelector(".dropdown-menu")).toBeNull();
  });
});

describe("PanelView operations popover", () => {
  it("polls while open, shows progress, and stops when closed", async () => {
    backend.json("GET", "/api/operations", [
      {
        id: 7,
        kind: "move",
        current_file: "big.iso",
        done_bytes: 512,
        total_bytes: 2048,
        done_files: 0,
        total_files: 1,
        speed_bps: 1024,
      },
    ]);
    const p = show(panelState());
    await waitFor(() => expect(p.footer().textContent).toBe("0 item(s)"));
    fireEvent.click(p.button("processes"));
    await waitFor(() => expect(screen.getByText("Moving")).toBeTruthy());
    const pop = p.view.container.querySelector(".proc-popover")!;
    expect(pop.querySelector<HTMLElement>(".proc-bar-fill")?.style.width).toBe("25%");
    expect(pop.querySelector(".proc-line")?.textContent).toBe("512 B / 2.0 KB 1.0 KB/s");
    await waitUntil(() => backend.requests("GET", "/api/operations").length >= 2);
    fireEvent.click(pop.querySelector(".proc-cancel")!);
    await waitFor(() =>
      expect(backend.requests("POST", "/api/operations/7/cancel")).toHaveLength(1),
    );
    fireEvent.click(p.button("processes"));
    await sleep(100); // a poll already under way may still land
    const polled = backend.requests("GET", "/api/operations").length;
    await sleep(600);
    expect(backend.requests("GET", "/api/operations").length).toBe(polled);
  });

  it.each([
    [
      { done_bytes: 0, total_bytes: 0, done_files: 1, total_files: 4, speed_bps: 0 },
      "25%",
      "1 / 4 files",
    ],
    [
      { done_bytes: 0, total_bytes: 0, done_files: 0, total_files: 0, speed_bps: 0 },
      "100%",
      "0 / 0 files",
    ],
    [
      { done_bytes: 9, total_bytes: 3, done_files: 0, total_files: 0, speed_bps: 0 },
      "100%",
      "9 B / 3 B",
    ],
  ])("progress of %j", async (over, width, line) => {
    const { operationLine, operationProgress } = await import("./OperationsPopover");
    const op = { id: 1, kind: "copy", current_file: "", ...over };
    expect(`${operationProgress(op) * 100}%`).toBe(width);
    expect(operationLine(op)).toBe(line);
  });
});

vi.setConfig({ testTimeout: 10000 });
