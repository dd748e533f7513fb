// @vitest-environment jsdom
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { ApiLevel } from "../api/types";
import { Breadcrumbs } from "./Breadcrumbs";

afterEach(() => cleanup());

function show(levels: ApiLevel[], withStart = true) {
  const clicks: (number | "start")[] = [];
  const view = render(
    <Breadcrumbs
      levels={levels}
      onBreadcrumb={(i) => clicks.push(i)}
      onStart={withStart ? () => clicks.push("start") : undefined}
    />,
  );
  return { view, clicks };
}

describe("Breadcrumbs", () => {
  it("without levels shows Root, dimmed and not clickable", () => {
    const { view, clicks } = show([], false);
    const root = view.container.querySelector(".breadcrumb-root")!;
    expect(root.textContent).toBe("Root");
    fireEvent.click(root);
    expect(clicks).toEqual([]);
    expect(view.container.querySelector(".breadcrumb-start")).toBeNull();
  });

  it("draws folders with /, archives with ⊞, and the last level does not react", () => {
    const { view, clicks } = show([
      { name: "/", is_archive: false, label: "box", icon: "ftp.svg" },
      { name: "srv", is_archive: false },
      { name: "a.zip", is_archive: true },
      { name: "inner", is_archive: false },
    ]);
    expect(
      [...view.container.querySelectorAll(".breadcrumb-separator")].map((s) => s.textContent),
    ).toEqual(["/", "⊞", "/"]);
    expect(
      view.container.querySelector(".breadcrumb-home:not(.breadcrumb-start)")?.textContent,
    ).toBe("box");
    const items = [...view.container.querySelectorAll<HTMLElement>(".breadcrumb-item")];
    expect(items.map((i) => i.textContent)).toEqual(["srv", "a.zip", "inner"]);
    expect(items[1]?.classList.contains("archive")).toBe(true);
    for (const item of items) fireEvent.click(item);
    fireEvent.click(view.container.querySelector(".breadcrumb-home:not(.breadcrumb-start)")!);
    fireEvent.click(view.container.querySelector(".breadcrumb-start")!);
    expect(clicks).toEqual([1, 2, 0, "start"]);
  });
});
