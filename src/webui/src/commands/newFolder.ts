import type { Command } from "./types";

// A folder cannot be made on the source selector page.
export const newFolderCommand: Command = {
  id: "new-folder",
  keys: ["F7"],
  fkey: { number: "F7", label: "webhelm.newfolder" },
  enabled: (state) => !state.activeShowsSelector,
  run: (ctx) => ctx.openDialog({ type: "new-folder", value: "", side: ctx.side }),
};
