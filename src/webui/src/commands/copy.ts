import { transferSelection } from "./transfer";
import { always, type Command } from "./types";

export const copyCommand: Command = {
  id: "copy",
  keys: ["F5"],
  fkey: { number: "F5", label: "fm.action_copy" },
  enabled: always,
  run: (ctx) => void transferSelection(ctx, "copy"),
};
