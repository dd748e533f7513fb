import { describe, expect, it } from "vitest";

import type { ApiDrive, ApiFileEntry, ApiPanelState } from "../api/types";
import {
  clickSelection,
  currentSource,
  footerLine,
  initialPanelState,
  menuSections,
  opensAsFolder,
  panelReducer,
  quickJumpTarget,
  selectedPaths,
  viewModeAfterState,
  viewModeFromServer,
  viewModeToServer,
  type PanelState,
} from "./panel";

const file = (name: string, is_dir = false): ApiFileEntry => ({
  name,
  path: `/d/${name}`,
  is_dir,
  size: is_dir ? 0 : 10,
  modified: null,
});

const serverState = (over: Partial<ApiPanelState> = {}): ApiPanelState => ({
  levels: [{ name: "/", is_archive: false }],
  path: "/d",
  entries: [file("a")],
  showing_selector: false,
  view_mode: "list",
  tabs: [{ id: 0, title: "d" }],
  active_tab: 0,
  ...over,
});

describe("panelReducer", () => {
  it("starts loading at / with the single tab", () => {
    expect(initialPanelState).toMatchObject({
      path: "/",
      loading: true,
      error: null,
      tabs: [{ id: 0, title: "/" }],
      active_tab: 0,
    });
  });

  it("loading keeps the listing and clears the error", () => {
    const s: PanelState = {
      ...initialPanelState,
      entries: [file("x")],
      loading: false,
      error: "E",
    };
    expect(panelReducer(s, { type: "loading" })).toEqual({ ...s, loading: true, error: null });
  });

  it("error keeps the last listing", () => {
    const s: PanelState = { ...initialPanelState, entries: [file("x")] };
    expect(panelReducer(s, { type: "error", message: "Error: boom" })).toEqual({
      ...s,
      loading: false,
      error: "Error: boom",
    });
  });

  it("a failed file command stays through states and loading until the next command", () => {
    let s = panelReducer(
      { ...initialPanelState, loading: false },
      { type: "failed", message: "Error: denied" },
    );
    s = panelReducer(s, { type: "loading" });
    s = panelReducer(s, { type: "loaded", state: serverState() });
    expect(s).toMatchObject({ loading: false, error: null, failure: "Error: denied" });
    expect(footerLine(s, ["a"], 0)).toEqual({ text: "Error: denied", isError: true });
    s = panelReducer({ ...s, error: "Error: other" }, { type: "command" });
    expect(s).toMatchObject({ error: null, failure: null });
    expect(panelReducer(s, { type: "command" })).toBe(s);
  });

  it.each([
    ["empty tabs", { tabs: [] }, [{ id: 0, title: "/" }], 0],
    ["absent tabs", { tabs: undefined }, [{ id: 0, title: "/" }], 0],
    ["absent active tab", { active_tab: undefined }, [{ id: 0, title: "d" }], 0],
    [
      "two tabs",
      {
        tabs: [
          { id: 0, title: "a" },
          { id: 3, title: "b" },
        ],
        active_tab: 3,
      },
      [
        { id: 0, title: "a" },
        { id: 3, title: "b" },
      ],
      3,
    ],
  ])("loaded with %s", (_n, over, tabs, active) => {
    const s = panelReducer(
      { ...initialPanelState, error: "old" },
      { type: "loaded", state: serverState(over as Partial<ApiPanelState>) },
    );
    expect(s).toMatchObject({ path: "/d", loading: false, error: null, tabs, active_tab: active });
    expect(s.entries.map((e) => e.name)).toEqual(["a"]);
  });
});

describe("view modes", () => {
  it.each([
    ["list", "list"],
    ["small", "medium"],
    ["large", "medium"],
    ["tiles", "list"],
    ["", "list"],
  ])("server %j is client %s", (server, client) => {
    expect(viewModeFromServer(server)).toBe(client);
  });
  it.each([
    ["list", "list"],
    ["medium", "large"],
    ["tiles", "large"],
  ] as const)("client %s is sent as %s", (client, server) => {
    expect(viewModeToServer(client)).toBe(server);
  });
  it.each([
    ["tiles", "list", "", "tiles", "list"],
    ["tiles", "list", undefined, "tiles", "list"],
    // Each listing repeats the server's mode: the same one again keeps the client's choice.
    ["tiles", "list", "list", "tiles", "list"],
    ["tiles", null, "list", "list", "list"],
    ["tiles", "large", "list", "list", "list"],
    ["list", "list", "large", "medium", "large"],
  ] as const)(
    "after a state, %s (server last said %j) with %j gives %s",
    (cur, last, mode, want, reported) => {
      expect(viewModeAfterState(cur, last, mode)).toEqual({ mode: want, reported });
    },
  );
});

describe("clickSelection", () => {
  const entries = ["a", "b", "c", "d"].map((n) => file(n));
  const none = { ctrl: false, shift: false };
  const ctrl = { ctrl: true, shift: false };
  const shift = { ctrl: false, shift: true };
  it.each([
    ["plain click selects only it", ["a", "c"], "b", none, ["b"]],
    ["plain click on the only selected empties", ["b"], "b", none, []],
    ["ctrl appends", ["a"], "c", ctrl, ["a", "c"]],
    ["ctrl removes", ["a", "c"], "a", ctrl, ["c"]],
    ["ctrl on the only selected empties", ["b"], "b", ctrl, []],
    ["shift with empty selection selects only it", [], "c", shift, ["c"]],
    ["shift selects the range downwards", ["b"], "d", shift, ["b", "c", "d"]],
    ["shift selects the range upwards in list order", ["d"], "b", shift, ["b", "c", "d"]],
    ["shift from a name no longer listed acts as a plain click", ["gone"], "b", shift, ["b"]],
  ])("%s", (_n, sel, name, mods, want) => {
    expect(clickSelection(sel, entries, name, mods)).toEqual(want);
  });
});

describe("quickJumpTarget", () => {
  const state = (names: string[], showing_selector = false) => ({
    entries: names.map((n) => file(n)),
    showing_selector,
  });
  it.each([
    ["wraps to the start", ["a1", "b1", "b2"], ["b2"], "b", "b1"],
    ["moves to the next match", ["a1", "b1", "b2"], ["b1"], "B", "b2"],
    ["starts at the first entry without a current item", ["b1", "a1"], [], "a", "a1"],
    ["starts at the first entry when the current item is gone", ["b1", "b2"], ["x"], "b", "b1"],
    ["finds the current item itself after a full round", ["a1", "b1"], ["b1"], "b", "b1"],
    ["finds nothing", ["a1", "b1"], ["a1"], "z", undefined],
  ])("%s", (_n, names, sel, ch, want) => {
    expect(quickJumpTarget(state(names), sel, ch)).toBe(want);
  });
  it("does nothing on the selector page or without entries", () => {
    expect(quickJumpTarget(state(["a"], true), [], "a")).toBeUndefined();
    expect(quickJumpTarget(state([]), [], "a")).toBeUndefined();
  });
});

describe("selectedPaths and opening", () => {
  it("gives paths in selection order, names without entries left out", () => {
    const entries = [file("a"), file("b")];
    expect(selectedPaths(entries, ["b", "gone", "a"])).toEqual(["/d/b", "/d/a"]);
  });
  it.each([
    ["x.zip", false, true],
    ["X.TAR.GZ", false, true],
    ["x.tgz", false, true],
    ["x.tbz", false, true],
    ["x.tar.bz2", false, true],
    ["x.gz", false, false],
    ["notes.txt", false, false],
    ["folder", true, true],
  ])("%s (folder %s) opens as a folder: %s", (name, is_dir, want) => {
    expect(opensAsFolder({ name, is_dir })).toBe(want);
  });
});

const drive = (
  name: string,
  kind: string,
  path: string,
  over: Partial<ApiDrive> = {},
): ApiDrive => ({
  name,
  key: kind === "net" ? `net:${name}` : path,
  path,
  icon: "ssd.svg",
  kind,
  subtitle: path,
  is_favorite: false,
  is_online: true,
  ...over,
});

describe("currentSource", () => {
  const drives = [
    drive("Root", "root", "/"),
    drive("Home", "home", "/home/user"),
    drive("Stick", "drive", "/media/st/"),
    drive("box", "net", ""),
  ];
  const at = (path: string, label: string | null = null, showing_selector = false) => ({
    levels: [{ name: "x", is_archive: false, label }],
    path,
    showing_selector,
  });
  it.each([
    ["the home folder below it", at("/home/user/docs"), "Home"],
    ["the home folder itself", at("/home/user"), "Home"],
    ["a sibling with the same prefix is not inside", at("/home/username"), "Root"],
    ["a drive path ending in /", at("/media/st/x"), "Stick"],
    ["a saved connection by its label", at("/srv", "box"), "box"],
    ["a host-name label with no saved connection", at("/srv", "gone"), "Root"],
    ["a host-name label on the home folder", at("/home/user/x", "myhost"), "Home"],
    ["nothing on the selector page", at("/", null, true), undefined],
  ])("%s", (_n, state, want) => {
    expect(currentSource(state, drives)?.name).toBe(want);
  });
});

describe("menuSections", () => {
  const fav = drive("Home", "home", "/home/u", { is_favorite: true });
  const root = drive("Root", "root", "/");
  const net = drive("box", "net", "");
  it("lists local then net", () => {
    expect(
      menuSections([net, root, fav], false, undefined).map((s) => s.drives.map((d) => d.name)),
    ).toEqual([["Root", "Home"], ["box"]]);
  });
  it("with favourites only keeps favourites and the current source", () => {
    const got = menuSections([net, root, fav], true, root);
    expect(got.map((s) => [s.section, s.drives.map((d) => d.name)])).toEqual([
      ["local", ["Root", "Home"]],
    ]);
  });
});

describe("footerLine", () => {
  const base: PanelState = {
    ...initialPanelState,
    loading: false,
    entries: [file("a"), file("b")],
  };
  it.each([
    ["the error first", { ...base, error: "Error: x", loading: true }, [], "Error: x", true],
    [
      "a command's error before a failed file command",
      { ...base, error: "Error: x", failure: "Error: y" },
      [],
      "Error: x",
      true,
    ],
    [
      "a failed file command",
      { ...base, failure: "Error: y", loading: true },
      ["a"],
      "Error: y",
      true,
    ],
    ["loading", { ...base, loading: true }, ["a"], "Loading…", false],
    ["selector page", { ...base, showing_selector: true }, ["a"], "Sources available: 4", false],
    ["several selected", base, ["a", "b"], "Selected: 2 items", false],
    ["one selected", base, ["b"], "Selected: b", false],
    ["nothing selected", base, [], "2 item(s)", false],
  ])("%s", (_n, state, sel, text, isError) => {
    expect(footerLine(state, sel, 4)).toEqual({ text, isError });
  });
});
