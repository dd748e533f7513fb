import { always, type Command } from "./types";

export const terminalCommand: Command = {
  id: "terminal",
  keys: ["F9"],
  fkey: { number: "F9", label: "resources.terminal" },
  enabled: always,
  run: (ctx) => ctx.toggleTerminal(ctx.side),
};
