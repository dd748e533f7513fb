// A panel's state as the server keeps it, and the pure rules a panel applies to it: the reducer,
// the view-mode mapping, selection, quick jump, the current source and the footer line.
import type { ApiDrive, ApiFileEntry, ApiLevel, ApiPanelState, ApiTab } from "../api/types";

export interface PanelState {
  levels: ApiLevel[];
  path: string;
  entries: ApiFileEntry[];
  showing_selector: boolean;
  tabs: ApiTab[];
  active_tab: number;
  loading: boolean;
  // A failed panel command's text; the next state or command clears it.
  error: string | null;
  // A file command that failed after it was answered ok (its text arrived as an event): kept
  // through the states that follow, until the next command in this panel.
  failure: string | null;
}

const kDefaultTabs: readonly ApiTab[] = [{ id: 0, title: "/" }];

export const initialPanelState: PanelState = {
  levels: [],
  path: "/",
  entries: [],
  showing_selector: false,
  tabs: [...kDefaultTabs],
  active_tab: 0,
  loading: true,
  error: null,
  failure: null,
};

export type PanelAction =
  | { type: "loading" }
  | { type: "loaded"; state: ApiPanelState }
  | { type: "error"; message: string }
  | { type: "command" }
  | { type: "failed"; message: string };

export function panelReducer(state: PanelState, action: PanelAction): PanelState {
  switch (action.type) {
    case "loading":
      return { ...state, loading: true, error: null };
    case "loaded": {
      const s = action.state;
      return {
        levels: s.levels ?? [],
        path: s.path ?? "/",
        entries: s.entries ?? [],
        showing_selector: s.showing_selector === true,
        tabs: Array.isArray(s.tabs) && s.tabs.length > 0 ? s.tabs : [...kDefaultTabs],
        active_tab: typeof s.active_tab === "number" ? s.active_tab : 0,
        loading: false,
        error: null,
        failure: state.failure,
      };
    }
    case "error":
      return { ...state, loading: false, error: action.message };
    case "command":
      return state.failure === null && state.error === null
        ? state
        : { ...state, error: null, failure: null };
    case "failed":
      return { ...state, failure: action.message };
  }
}

// ---- view modes -------------------------------------------------------------------------------

export type ViewMode = "list" | "medium" | "tiles";

export function viewModeFromServer(mode: string): ViewMode {
  return mode === "small" || mode === "large" ? "medium" : "list";
}

export function viewModeToServer(mode: ViewMode): string {
  return mode === "list" ? "list" : "large";
}

// The client's mode after a state is applied, and the server's mode to compare the next state
// with. Every listing repeats the server's mode, so it counts only when it differs from the
// last one the server reported; an empty or absent mode keeps the current one.
export function viewModeAfterState(
  current: ViewMode,
  lastReported: string | null,
  serverMode: string | null | undefined,
): { mode: ViewMode; reported: string | null } {
  if (serverMode === undefined || serverMode === null || serverMode === "") {
    return { mode: current, reported: lastReported };
  }
  if (serverMode === lastReported) return { mode: current, reported: lastReported };
  return { mode: viewModeFromServer(serverMode), reported: serverMode };
}

// ---- selection --------------------------------------------------------------------------------

export interface Modifiers {
  ctrl: boolean; // Ctrl or Meta
  shift: boolean;
}

// The selection after a click on `name` (never ".."). The current item is the last name.
export function clickSelection(
  selection: readonly string[],
  entries: readonly ApiFileEntry[],
  name: string,
  mods: Modifiers,
): string[] {
  if (mods.shift && selection.length > 0) {
    const last = selection[selection.length - 1];
    const from = entries.findIndex((e) => e.name === last);
    const to = entries.findIndex((e) => e.name === name);
    if (from >= 0 && to >= 0) {
      const lo = Math.min(from, to);
      const hi = Math.max(from, to);
      return entries.slice(lo, hi + 1).map((e) => e.name);
    }
  }
  if (mods.ctrl) {
    return selection.includes(name) ? selection.filter((n) => n !== name) : [...selection, name];
  }
  if (selection.length === 1 && selection[0] === name) return [];
  return [name];
}

export function currentItem(selection: readonly string[]): string | undefined {
  return selection.length > 0 ? selection[selection.length - 1] : undefined;
}

export function entryByName(
  entries: readonly ApiFileEntry[],
  name: string | undefined,
): ApiFileEntry | undefined {
  return name === undefined ? undefined : entries.find((e) => e.name === name);
}

// The paths of the selected names in selection order; names without an entry are left out.
export function selectedPaths(
  entries: readonly ApiFileEntry[],
  selection: readonly string[],
): string[] {
  const out: string[] = [];
  for (const name of selection) {
    const e = entryByName(entries, name);
    if (e) out.push(e.path);
  }
  return out;
}

// The entry name quick jump moves to, or undefined when none starts with `ch`. The walk starts
// after the current item and wraps once around.
export function quickJumpTarget(
  state: Pick<PanelState, "entries" | "showing_selector">,
  selection: readonly string[],
  ch: string,
): string | undefined {
  const { entries } = state;
  if (state.showing_selector || entries.length === 0) return undefined;
  const lower = ch.toLowerCase();
  const cur = currentItem(selection);
  const at = cur === undefined ? -1 : entries.findIndex((e) => e.name === cur);
  const start = at >= 0 ? at + 1 : 0;
  for (let i = 0; i < entries.length; i++) {
    const e = entries[(start + i) % entries.length];
    if (e && e.name.toLowerCase().startsWith(lower)) return e.name;
  }
  return undefined;
}

// ---- opening ----------------------------------------------------------------------------------

const kArchiveSuffixes = [".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz"];

export function isArchiveName(name: string): boolean {
  const lower = name.toLowerCase();
  return kArchiveSuffixes.some((s) => lower.endsWith(s));
}

// A double click enters folders and archives; any other file opens in the viewer.
export function opensAsFolder(entry: Pick<ApiFileEntry, "name" | "is_dir">): boolean {
  return entry.is_dir || isArchiveName(entry.name);
}

// ---- sources ----------------------------------------------------------------------------------

export function isLocalKind(kind: string): boolean {
  return kind === "root" || kind === "home" || kind === "drive";
}

// The source the panel looks at: none on the selector page; the net drive named by the first
// level's label; else the local drive whose path is the longest folder prefix of the panel's
// path. A local panel's first level is labelled too (with the host's name), so the label counts
// only when a saved connection of that name exists.
export function currentSource(
  state: Pick<PanelState, "levels" | "path" | "showing_selector">,
  drives: readonly ApiDrive[],
): ApiDrive | undefined {
  if (state.showing_selector) return undefined;
  const label = state.levels[0]?.label;
  const named = label ? drives.find((d) => d.kind === "net" && d.name === label) : undefined;
  if (named) return named;
  let best: ApiDrive | undefined;
  for (const d of drives) {
    if (!isLocalKind(d.kind) || d.path === "") continue;
    const prefix = d.path.endsWith("/") ? d.path : `${d.path}/`;
    if (state.path !== d.path && !state.path.startsWith(prefix)) continue;
    if (!best || d.path.length > best.path.length) best = d;
  }
  return best;
}

export interface DriveSection {
  section: "local" | "net";
  drives: ApiDrive[];
}

// The source menu: local then net, empty sections left out; with favourites only, the
// favourites plus the current source.
export function menuSections(
  drives: readonly ApiDrive[],
  favoritesOnly: boolean,
  current: ApiDrive | undefined,
): DriveSection[] {
  const shown = favoritesOnly ? drives.filter((d) => d.is_favorite || d === current) : drives;
  const local = shown.filter((d) => d.kind !== "net");
  const net = shown.filter((d) => d.kind === "net");
  const out: DriveSection[] = [];
  if (local.length > 0) out.push({ section: "local", drives: local });
  if (net.length > 0) out.push({ section: "net", drives: net });
  return out;
}

// ---- footer -----------------------------------------------------------------------------------

export interface Footer {
  text: string;
  isError: boolean;
}

export function footerLine(
  state: PanelState,
  selection: readonly string[],
  driveCount: number,
): Footer {
  if (state.error !== null) return { text: state.error, isError: true };
  if (state.failure !== null) return { text: state.failure, isError: true };
  let text: string;
  if (state.loading) text = "Loading…";
  else if (state.showing_selector) text = `Sources available: ${driveCount}`;
  else if (selection.length > 1) text = `Selected: ${selection.length} items`;
  else if (selection.length === 1) text = `Selected: ${selection[0]}`;
  else text = `${state.entries.length} item(s)`;
  return { text, isError: false };
}
