// The window's key handling: function keys, Tab and Delete run their commands; a plain
// character jumps in the active panel. Nothing happens while a dialog or the viewer is open,
// nor while a terminal has the focus; F1-F10 still keep the browser's own action away then.
import { commandForKey } from "./index";
import type { CommandContext, CommandState } from "./types";

export interface KeyTarget {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  preventDefault: () => void;
}

export interface KeyEnvironment {
  // A dialog, the viewer or any modal overlay (forms and prompts included) is open.
  blocked: boolean;
  focused: Element | null;
  state: CommandState;
  ctx: CommandContext;
}

const kFormTags = new Set(["INPUT", "TEXTAREA", "SELECT"]);

const kFunctionKey = /^F([1-9]|10)$/;

export function handleKey(e: KeyTarget, env: KeyEnvironment): void {
  if (env.blocked) {
    if (kFunctionKey.test(e.key)) e.preventDefault();
    return;
  }
  if (env.focused?.classList.contains("xterm-helper-textarea")) return;
  const command = commandForKey(e.key);
  if (command) {
    e.preventDefault();
    if (command.enabled(env.state)) command.run(env.ctx);
    return;
  }
  if (env.focused && kFormTags.has(env.focused.tagName)) return;
  if ([...e.key].length !== 1 || e.key === " " || e.ctrlKey || e.altKey || e.metaKey) return;
  if (env.ctx.active?.quickJump(e.key)) e.preventDefault();
}
