// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { initialTheme, WebApp } from "./WebApp";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("initialTheme", () => {
  it.each([
    ["", "dark"],
    ["?theme=light", "light"],
    ["?x=1&theme=light", "light"],
    ["?theme=dark", "dark"],
    ["?theme=LIGHT", "dark"],
    ["?theme=", "dark"],
  ] as const)("%j gives %s", (search, want) => {
    expect(initialTheme(search)).toBe(want);
  });
});

describe("WebApp", () => {
  let container: HTMLDivElement;
  let root: Root;

  beforeEach(() => {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    window.history.replaceState(null, "", "/");
  });

  it("shows the title and the left and right panels, left active", () => {
    act(() => root.render(<WebApp />));
    expect(container.querySelector(".window-header .header-title")?.textContent).toBe(
      "Ombrel - Dual-Pane File Manager",
    );
    const panels = [...container.querySelectorAll(".panels-container > .panel")];
    expect(panels.map((p) => p.getAttribute("data-side"))).toEqual(["left", "right"]);
    expect(panels.map((p) => p.classList.contains("active"))).toEqual([true, false]);
  });

  it("makes a clicked panel the active one", () => {
    act(() => root.render(<WebApp />));
    const right = container.querySelector<HTMLElement>('.panel[data-side="right"]');
    act(() => right?.click());
    expect(container.querySelector(".panel.active")?.getAttribute("data-side")).toBe("right");
  });

  it.each([
    ["/?theme=light", "app-window light-theme"],
    ["/", "app-window"],
  ])("window classes at %s", (url, want) => {
    window.history.replaceState(null, "", url);
    act(() => root.render(<WebApp />));
    expect(container.firstElementChild?.className).toBe(want);
  });

  it("fills its container when embedded", () => {
    act(() => root.render(<WebApp embedded />));
    expect(container.firstElementChild?.classList.contains("embedded")).toBe(true);
  });
});
