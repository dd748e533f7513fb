import { describe, expect, it } from "vitest";

import { lookupMessage } from "./messages";

describe("lookupMessage", () => {
  it.each([
    ["webhelm.terminal_f9", "Terminal (F9)"],
    ["settings_title", "Settings"],
    ["conn_manager.export", "Export…"],
    ["no.such.key", "no.such.key"],
    ["", ""],
    ["constructor", "constructor"],
  ])("%j gives %j", (key, want) => {
    expect(lookupMessage(key)).toBe(want);
  });
});
