// @vitest-environment jsdom
import { describe, expect, it } from "vitest";

import type { PanelHandle } from "../components/PanelView";
import { handleKey, type KeyTarget } from "./keyboard";
import type { CommandContext, Dialog } from "./types";

// A panel that records quick jumps and jumps on "a" only.
function setup(showsSelector = false) {
  const log: string[] = [];
  const panel = {
    quickJump: (ch: string) => {
      log.push(`jump ${ch}`);
      return ch === "a";
    },
    selectedName: () => undefined,
    selectedPath: () => undefined,
    selectedPaths: () => [],
    showingSelector: () => showsSelector,
  } as unknown as PanelHandle;
  const ctx = {
    side: "left",
    otherSide: "right",
    active: panel,
    other: panel,
    alert: (m: string) => log.push(`alert ${m}`),
    openDialog: (d: Dialog) => log.push(`dialog ${d.type}`),
    startFileCommand: (route: string) => log.push(`file command for ${route}`),
    openViewer: () => log.push("viewer"),
    toggleTerminal: (s: string) => log.push(`terminal ${s}`),
    setActiveSide: (s: string) => log.push(`side ${s}`),
  } as unknown as CommandContext;
  return { log, ctx };
}

function press(
  key: string,
  mods: Partial<KeyTarget> = {},
  opts: { blocked?: boolean; focused?: Element | null; selector?: boolean } = {},
) {
  const { log, ctx } = setup(opts.selector);
  let prevented = false;
  handleKey(
    {
      key,
      ctrlKey: false,
      altKey: false,
      metaKey: false,
      preventDefault: () => (prevented = true),
      ...mods,
    },
    {
      blocked: opts.blocked ?? false,
      focused: opts.focused ?? null,
      state: { activeShowsSelector: opts.selector ?? false },
      ctx,
    },
  );
  return { log, prevented };
}

describe("handleKey", () => {
  it.each([
    ["F1", ["dialog help"], true],
    ["F7", ["dialog new-folder"], true],
    ["F9", ["terminal left"], true],
    ["F10", ["dialog quit"], true],
    ["Tab", ["side right"], true],
    ["F2", [], true], // no current item
    ["a", ["jump a"], true],
    ["b", ["jump b"], false], // nothing found: the key keeps its default
    [" ", [], false],
    ["Enter", [], false],
    ["ArrowDown", [], false],
  ])("%j runs %j (default prevented: %s)", (key, log, prevented) => {
    expect(press(key)).toEqual({ log, prevented });
  });

  it.each([["ctrlKey"], ["altKey"], ["metaKey"]] as const)(
    "a letter with %s does not jump",
    (mod) => {
      expect(press("a", { [mod]: true })).toEqual({ log: [], prevented: false });
    },
  );

  it("F7 on the selector page is swallowed and does nothing", () => {
    expect(press("F7", {}, { selector: true })).toEqual({ log: [], prevented: true });
  });

  it.each([
    ["F1", true],
    ["F5", true],
    ["F10", true],
    ["F11", false],
    ["Tab", false],
    ["Delete", false],
    ["a", false],
  ])(
    "while a dialog or the viewer is open, %s runs nothing (default kept away: %s)",
    (key, prevented) => {
      expect(press(key, {}, { blocked: true })).toEqual({ log: [], prevented });
    },
  );

  it("nothing happens while a terminal has the focus", () => {
    const term = document.createElement("textarea");
    term.className = "xterm-helper-textarea";
    expect(press("F9", {}, { focused: term })).toEqual({ log: [], prevented: false });
  });

  it.each(["input", "textarea", "select"])(
    "a letter typed in %s does not jump, an F-key still runs",
    (tag) => {
      const el = document.createElement(tag);
      expect(press("a", {}, { focused: el })).toEqual({ log: [], prevented: false });
      expect(press("F1", {}, { focused: el }).log).toEqual(["dialog help"]);
    },
  );
});
