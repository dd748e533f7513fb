import { always, type Command } from "./types";

// Needs a current item; the dialog starts with its name.
export const renameCommand: Command = {
  id: "rename",
  keys: ["F2"],
  fkey: { number: "F2", label: "fm.context.rename" },
  enabled: always,
  run: (ctx) => {
    const name = ctx.active?.selectedName();
    const path = ctx.active?.selectedPath();
    if (name === undefined || path === undefined) return;
    ctx.openDialog({ type: "rename", value: name, side: ctx.side, paths: [path] });
  },
};
