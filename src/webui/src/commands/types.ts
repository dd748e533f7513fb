// Key and function-key commands: one file each, run against the root's context.
import type { ApiClient } from "../api/client";
import type { PanelSide } from "../api/types";
import type { PanelHandle } from "../components/PanelView";

export type DialogType =
  "none" | "new-folder" | "rename" | "delete" | "help" | "settings" | "quit" | "connections";

// The one open dialog; `side` is the panel its command works on, `paths` the entries it was
// opened for (rename, delete), kept even when a new state clears the panel's selection.
export interface Dialog {
  type: DialogType;
  value: string;
  side: PanelSide;
  paths?: readonly string[];
}

export type ViewerMode = "view" | "edit";

export interface CommandContext {
  api: ApiClient;
  side: PanelSide;
  otherSide: PanelSide;
  active: PanelHandle | null;
  other: PanelHandle | null;
  alert: (message: string) => void;
  openDialog: (dialog: Dialog) => void;
  // Called as a file command for the route of side `route` starts from this context's side: a
  // failure the server reports later for that route is shown in this side's footer.
  startFileCommand: (route: PanelSide) => void;
  openViewer: (side: PanelSide, path: string, mode: ViewerMode) => void;
  toggleTerminal: (side: PanelSide) => void;
  setActiveSide: (side: PanelSide) => void;
}

export interface CommandState {
  // The active panel shows the source selector page.
  activeShowsSelector: boolean;
}

export interface Command {
  id: string;
  // Key names (KeyboardEvent.key) that run it.
  keys: readonly string[];
  // The function-key bar's number and message key, for the ten F-key commands.
  fkey?: { label: string; number: string };
  enabled: (state: CommandState) => boolean;
  run: (ctx: CommandContext) => void;
}

export const always = () => true;
