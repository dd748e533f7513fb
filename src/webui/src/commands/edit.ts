import { always, type Command } from "./types";
import { openViewerOnSelection } from "./viewer";

export const editCommand: Command = {
  id: "edit",
  keys: ["F4"],
  fkey: { number: "F4", label: "conn_manager.edit_btn" },
  enabled: always,
  run: (ctx) => openViewerOnSelection(ctx, "edit"),
};
