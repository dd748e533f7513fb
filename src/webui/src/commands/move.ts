import { transferSelection } from "./transfer";
import { always, type Command } from "./types";

export const moveCommand: Command = {
  id: "move",
  keys: ["F6"],
  fkey: { number: "F6", label: "fm.action_move" },
  enabled: always,
  run: (ctx) => void transferSelection(ctx, "move"),
};
