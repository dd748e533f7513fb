import { always, type Command } from "./types";

export const switchPanelCommand: Command = {
  id: "switch-panel",
  keys: ["Tab"],
  enabled: always,
  run: (ctx) => ctx.setActiveSide(ctx.otherSide),
};
