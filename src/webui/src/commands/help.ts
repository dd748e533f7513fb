import { always, type Command } from "./types";

export const helpCommand: Command = {
  id: "help",
  keys: ["F1"],
  fkey: { number: "F1", label: "webhelm.help" },
  enabled: always,
  run: (ctx) => ctx.openDialog({ type: "help", value: "", side: ctx.side }),
};
