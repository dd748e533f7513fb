// What F3 and F4 share: open the viewer on the active panel's current file.
import type { CommandContext, ViewerMode } from "./types";

export function openViewerOnSelection(ctx: CommandContext, mode: ViewerMode): void {
  const panel = ctx.active;
  if (!panel || panel.showingSelector()) return;
  const path = panel.selectedPath();
  if (panel.selectedName() === undefined || path === undefined) {
    ctx.alert("Select a file first.");
    return;
  }
  if (panel.selectedIsDir()) {
    ctx.alert("Cannot open a folder — pick a file.");
    return;
  }
  ctx.openViewer(ctx.side, path, mode);
  ctx.api.openNative(ctx.side, path).catch(() => {});
}
