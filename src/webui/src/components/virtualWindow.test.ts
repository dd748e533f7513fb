import { describe, expect, it } from "vitest";

import { visibleWindow } from "./virtualWindow";

describe("visibleWindow", () => {
  const base = { viewportHeight: 300, rowHeight: 30, marginRows: 5 };
  it.each([
    ["top of a long list", 0, 100_000, 0, 16],
    ["middle of a long list", 30 * 50_000, 100_000, 49_995, 50_016],
    ["bottom clamps to the end", 30 * 99_995, 100_000, 99_990, 100_000],
    ["past the end (list shrank)", 30 * 200_000, 100, 100, 100],
    ["short list is whole", 0, 3, 0, 3],
    ["empty list", 0, 0, 0, 0],
    ["negative scroll (rubber band)", -50, 100, 0, 16],
  ])("%s", (_name, scrollTop, rowCount, first, end) => {
    expect(visibleWindow({ ...base, scrollTop, rowCount })).toEqual({ first, end });
  });
});
