// What F5 and F6 share: send the active panel's selection to the other panel, then reload both.
// There is no confirmation. A failure the server reports later shows in the active panel.
import type { CommandContext } from "./types";

export async function transferSelection(ctx: CommandContext, kind: "copy" | "move"): Promise<void> {
  const paths = ctx.active?.selectedPaths() ?? [];
  if (paths.length === 0) {
    ctx.alert(kind === "copy" ? "Select an item to copy first." : "Select an item to move first.");
    return;
  }
  if (ctx.other?.showingSelector()) {
    ctx.alert("Destination panel is on the Select Source page.");
    return;
  }
  ctx.startFileCommand(ctx.otherSide);
  try {
    if (kind === "copy") await ctx.api.copyEntries(ctx.side, ctx.otherSide, paths);
    else await ctx.api.moveEntries(ctx.side, ctx.otherSide, paths);
    await ctx.active?.reload();
    await ctx.other?.reload();
  } catch (err) {
    ctx.active?.showError(err);
  }
}
