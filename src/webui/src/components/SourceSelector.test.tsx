// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { ApiConnection, ApiDrive } from "../api/types";
import { SourceSelector } from "./SourceSelector";
import { drive } from "./testing/harness";

afterEach(() => cleanup());

const saved: ApiConnection = {
  name: "box",
  protocol: "sftp",
  host: "h.example",
  port: 22,
  user: "me",
  pass: null,
  auth_type: "password",
  remote_path: null,
  use_tunnel: true,
  tunnel_host: "jump",
};

function show(drives: ApiDrive[], favoritesOnly = false, connections: ApiConnection[] = [saved]) {
  const calls: unknown[][] = [];
  const view = render(
    <SourceSelector
      drives={drives}
      connections={connections}
      favoritesOnly={favoritesOnly}
      onActivate={(k) => calls.push(["activate", k])}
      onToggleFavorite={(k) => calls.push(["favorite", k])}
      onSetFavoritesOnly={(v) => calls.push(["favoritesOnly", v])}
      onSaveConnection={(c, after) => calls.push(["save", c, after])}
      onDeleteConnection={(n) => calls.push(["delete", n])}
    />,
  );
  const rows = () => [...view.container.querySelectorAll<HTMLElement>(".drive-row")];
  const rowOf = (name: string) =>
    rows().find((r) => r.querySelector(".drive-name")?.textContent === name)!;
  const input = (name: string) =>
    view.container.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
  const saveButtons = () => [
    ...view.container.querySelectorAll<HTMLButtonElement>(".modal-buttons .modal-btn.confirm"),
  ];
  return { view, calls, rows, rowOf, input, saveButtons };
}

const local = [drive("Root", "root", "/"), drive("Off", "drive", "/mnt/off", { is_online: false })];

describe("SourceSelector", () => {
  it("with favourites only and no favourite shows the net heading, its hint and the empty hint", () => {
    const s = show(local, true);
    expect(s.view.container.querySelector('[data-section="local"]')).toBeNull();
    expect(s.view.container.querySelector('[data-section="net"]')?.textContent).toContain(
      "No saved connections yet",
    );
    expect(screen.getByText("No favorite sources — add some with ★")).toBeTruthy();
  });

  it("without any drive says no sources are available", () => {
    show([]);
    expect(screen.getByText("No sources available")).toBeTruthy();
  });

  it("activates online rows only and marks favourites", () => {
    const s = show([...local, drive("Fav", "home", "/home/u", { is_favorite: true })]);
    fireEvent.click(s.rowOf("Off"));
    fireEvent.click(s.rowOf("Root"));
    expect(s.calls).toEqual([["activate", "/"]]);
    expect(s.rowOf("Off").classList.contains("offline")).toBe(true);
    expect(s.rowOf("Off").querySelector(".drive-arrow")).toBeNull();
    const star = s.rowOf("Fav").querySelector<HTMLElement>('[data-cmd="favorite"]')!;
    expect(star.classList.contains("favorite")).toBe(true);
    expect(star.title).toBe("Remove from favorites");
    fireEvent.click(star);
    expect(s.calls).toContainEqual(["favorite", "/home/u"]);
    fireEvent.click(s.view.container.querySelector('input[type="checkbox"]')!);
    expect(s.calls).toContainEqual(["favoritesOnly", true]);
  });

  it("a net drive without a saved connection has no edit button but a delete button", () => {
    const s = show([drive("box", "net", ""), drive("lost", "net", "")]);
    expect(s.rowOf("box").querySelector('[data-cmd="edit"]')).not.toBeNull();
    expect(s.rowOf("lost").querySelector('[data-cmd="edit"]')).toBeNull();
    expect(s.rowOf("lost").querySelector('[data-cmd="delete"]')).not.toBeNull();
  });

  it("deletes on the second click; moving away or arming another row disarms", () => {
    const s = show([drive("box", "net", ""), drive("two", "net", "")]);
    const del = (name: string) => s.rowOf(name).querySelector<HTMLElement>('[data-cmd="delete"]')!;
    fireEvent.click(del("box"));
    expect(del("box").textContent).toBe("✓?");
    expect(del("box").title).toBe("Click again to delete");
    fireEvent.mouseLeave(del("box"));
    expect(del("box").textContent).toBe("✕");
    fireEvent.click(del("box"));
    fireEvent.click(del("two"));
    expect(del("box").textContent).toBe("✕");
    fireEvent.click(del("two"));
    expect(s.calls).toEqual([["delete", "two"]]);
  });

  it("a new connection follows the protocol's port until one is typed", () => {
    const s = show([]);
    fireEvent.click(screen.getByText("Add connection"));
    expect(screen.getByText("New Connection")).toBeTruthy();
    const protocol = s.view.container.querySelector<HTMLSelectElement>('[name="protocol"]')!;
    fireEvent.change(protocol, { target: { value: "sftp" } });
    expect(s.input("port").value).toBe("22");
    fireEvent.change(s.input("port"), { target: { value: "2222" } });
    fireEvent.change(protocol, { target: { value: "webdav" } });
    expect(s.view.container.querySelector('[name="port"]')).toBeNull();
    expect(screen.getByText("URL")).toBeTruthy();
    fireEvent.change(protocol, { target: { value: "ftp" } });
    expect(s.input("port").value).toBe("2222");
  });

  it("keeps the save buttons disabled for a name of blanks, then saves and connects", () => {
    const s = show([]);
    fireEvent.click(screen.getByText("Add connection"));
    fireEvent.change(s.input("name"), { target: { value: "   " } });
    fireEvent.change(s.input("host"), { target: { value: "ftp.example" } });
    expect(s.saveButtons().map((b) => b.disabled)).toEqual([true, true]);
    fireEvent.change(s.input("name"), { target: { value: " site " } });
    expect(s.saveButtons().map((b) => b.disabled)).toEqual([false, false]);
    fireEvent.click(screen.getByText("Save & Connect"));
    expect(s.view.container.querySelector(".modal-overlay")).toBeNull();
    expect(s.calls).toEqual([
      ["save", { name: "site", protocol: "ftp", host: "ftp.example", port: 21, user: "" }, true],
    ]);
  });

  it("editing a saved SFTP connection without typing its password sends no pass and keeps the tunnel", () => {
    const s = show([drive("box", "net", "")]);
    fireEvent.click(s.rowOf("box").querySelector('[data-cmd="edit"]')!);
    expect(screen.getByText("Edit Connection")).toBeTruthy();
    expect(s.view.container.querySelector<HTMLSelectElement>('[name="protocol"]')?.disabled).toBe(
      true,
    );
    expect(s.input("password").type).toBe("password");
    fireEvent.click(s.view.container.querySelector('[data-cmd="save"]')!);
    const [, record, after] = s.calls[0] as [string, ApiConnection, boolean];
    expect(after).toBe(false);
    expect(record).not.toHaveProperty("pass");
    expect(record).toMatchObject({
      name: "box",
      auth_type: "password",
      use_tunnel: true,
      tunnel_host: "jump",
    });
  });

  it("a click outside the form's card cancels it", () => {
    const s = show([]);
    fireEvent.click(screen.getByText("Add connection"));
    fireEvent.mouseDown(s.view.container.querySelector(".modal-overlay")!);
    fireEvent.click(s.view.container.querySelector(".modal-overlay")!);
    expect(s.view.container.querySelector(".modal-overlay")).toBeNull();
    expect(s.calls).toEqual([]);
  });
});
