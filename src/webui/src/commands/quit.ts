import { always, type Command } from "./types";

export const quitCommand: Command = {
  id: "quit",
  keys: ["F10"],
  fkey: { number: "F10", label: "webhelm.quit" },
  enabled: always,
  run: (ctx) => ctx.openDialog({ type: "quit", value: "", side: ctx.side }),
};
