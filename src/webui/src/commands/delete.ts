import { always, type Command } from "./types";

// Needs a selection; the dialog names the item, or counts several.
export const deleteCommand: Command = {
  id: "delete",
  keys: ["F8", "Delete"],
  fkey: { number: "F8", label: "common_forms.delete" },
  enabled: always,
  run: (ctx) => {
    const panel = ctx.active;
    const paths = panel?.selectedPaths() ?? [];
    if (!panel || paths.length === 0) return;
    const value = paths.length > 1 ? `${paths.length} items` : (panel.selectedName() ?? "");
    ctx.openDialog({ type: "delete", value, side: ctx.side, paths });
  },
};
