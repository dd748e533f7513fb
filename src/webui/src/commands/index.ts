// Every key command, the ten function keys in bar order first.
import { copyCommand } from "./copy";
import { deleteCommand } from "./delete";
import { editCommand } from "./edit";
import { helpCommand } from "./help";
import { moveCommand } from "./move";
import { newFolderCommand } from "./newFolder";
import { quitCommand } from "./quit";
import { renameCommand } from "./rename";
import { switchPanelCommand } from "./switchPanel";
import { terminalCommand } from "./terminal";
import type { Command } from "./types";
import { viewCommand } from "./view";

export const kCommands: readonly Command[] = [
  helpCommand,
  renameCommand,
  viewCommand,
  editCommand,
  copyCommand,
  moveCommand,
  newFolderCommand,
  deleteCommand,
  terminalCommand,
  quitCommand,
  switchPanelCommand,
];

export const kFunctionKeys = kCommands.filter((c) => c.fkey !== undefined);

export function commandForKey(key: string): Command | undefined {
  return kCommands.find((c) => c.keys.includes(key));
}
