import { always, type Command } from "./types";
import { openViewerOnSelection } from "./viewer";

export const viewCommand: Command = {
  id: "view",
  keys: ["F3"],
  fkey: { number: "F3", label: "editor.view" },
  enabled: always,
  run: (ctx) => openViewerOnSelection(ctx, "view"),
};
