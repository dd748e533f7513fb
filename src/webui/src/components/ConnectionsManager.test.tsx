// @vitest-environment jsdom
// The manager inside the root, against the loopback server: what it shows in each mode and the
// requests its buttons lead to.
import { act, cleanup, fireEvent, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { ftpConnection } from "../api/testing/connections";
import type { ApiConnection } from "../api/types";
import { Backend, mount, panelState, sleep } from "./testing/harness";
import { WebApp } from "./WebApp";

vi.setConfig({ testTimeout: 10000 });

const backend = new Backend();
beforeAll(() => backend.start());
afterAll(() => backend.stop());

const ftp = ftpConnection;
const sftp: ApiConnection = {
  ...ftp,
  name: "box",
  protocol: "sftp",
  host: "box.example",
  port: 2200,
  auth_type: "key",
  key_path: "/k",
  use_tunnel: true,
  tunnel_host: "jump.example",
};
let saved: ApiConnection[] = [];

beforeEach(() => {
  backend.reset();
  saved = [ftp, sftp];
  backend.on("GET", /^\/api\/panel\/(left|right)\/state$/, () => ({
    status: 200,
    body: JSON.stringify(panelState()),
  }));
  backend.json("GET", "/api/drives", []);
  backend.on("GET", "/api/connections", () => ({ status: 200, body: JSON.stringify(saved) }));
  backend.json("GET", "/api/favorites/only", { value: false });
  backend.json("POST", "/api/connections/export", { data: '{"om_connections":1}' });
  backend.json("POST", "/api/connections/import", { imported: 1 });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function openManager(list: ApiConnection[]) {
  saved = list;
  const view = mount(<WebApp />, backend.api);
  await waitFor(() => expect(backend.server.sockets.size).toBe(1));
  fireEvent.click(view.container.querySelector(".connections-badge")!);
  const card = () => view.container.querySelector<HTMLElement>(".conn-manager-card");
  await waitFor(() =>
    expect(card()?.querySelectorAll(".drive-row").length ?? -1).toBe(list.length),
  );
  const field = <T extends HTMLElement = HTMLInputElement>(name: string) =>
    card()!.querySelector<T>(`[name="${name}"]`);
  const button = (cmd: string) => card()!.querySelector<HTMLButtonElement>(`[data-cmd="${cmd}"]`);
  const rightButtons = () =>
    [...card()!.querySelectorAll<HTMLButtonElement>(".modal-buttons > button")].map(
      (b) => b.textContent,
    );
  const row = (name: string) =>
    [...card()!.querySelectorAll<HTMLElement>(".drive-row")].find(
      (r) => r.querySelector(".drive-name")?.textContent === name,
    )!;
  const type = (name: string, value: string) =>
    fireEvent.change(field(name)!, { target: { value } });
  const caption = () => card()!.querySelectorAll(".conn-manager-caption")[1]?.textContent;
  return { view, card, field, button, rightButtons, row, type, caption };
}

describe("ConnectionsManager", () => {
  it("with no saved connection shows the hint, a disabled Export and only Cancel; New is FTP on 21", async () => {
    const m = await openManager([]);
    expect(m.card()!.querySelector(".conn-manager-right")?.textContent).toBe(
      "View ConnectionNo saved connections yet",
    );
    expect(m.button("export")!.disabled).toBe(true);
    expect(m.rightButtons()).toEqual(["Cancel"]);
    fireEvent.click(m.card()!.querySelector(".conn-manager-new")!);
    expect(m.caption()).toBe("New connection");
    expect(m.field<HTMLSelectElement>("protocol")!.value).toBe("ftp");
    expect(m.field("port")!.value).toBe("21");
    expect(m.rightButtons()).toEqual(["Cancel", "Save", "Save & Connect"]);
    expect(m.button("save")!.disabled).toBe(true);
  });

  it("lists names with capital protocols and shows the first, every field disabled", async () => {
    const m = await openManager([ftp, sftp]);
    expect(m.row("box").querySelector(".drive-path")?.textContent).toBe("SFTP");
    expect(m.row("files").classList.contains("selected")).toBe(true);
    expect(m.field("host")!.value).toBe("ftp.example");
    expect(m.field("pass")!.placeholder).toBe("••••••");
    const fields = m.card()!.querySelectorAll<HTMLInputElement>(".conn-manager-fields [name]");
    expect([...fields].every((f) => f.disabled)).toBe(true);
    expect(m.rightButtons()).toEqual(["Cancel", "Delete", "Edit", "Connect"]);
    fireEvent.click(m.row("box"));
    // Key authentication: key file and passphrase instead of the password; the tunnel rows.
    expect(m.field("pass")).toBeNull();
    expect(m.field("key_path")!.value).toBe("/k");
    expect(m.field("tunnel_port")!.value).toBe("22");
    expect(m.field("tunnel_pass")!.placeholder).toBe("••••••");
  });

  it("in new, the protocol brings its port unless one was typed; an edit cannot change it", async () => {
    const m = await openManager([ftp]);
    fireEvent.click(m.button("edit")!);
    expect(m.caption()).toBe("Edit connection");
    expect(m.field<HTMLSelectElement>("protocol")!.disabled).toBe(true);
    expect(m.field("pass")!.placeholder).toBe("leave blank to keep the saved one");
    fireEvent.click(m.card()!.querySelector(".conn-manager-new")!);
    expect(m.field("pass")!.placeholder).toBe("");
    fireEvent.change(m.field<HTMLSelectElement>("protocol")!, { target: { value: "sftp" } });
    expect(m.field("port")!.value).toBe("22");
    fireEvent.change(m.field<HTMLSelectElement>("protocol")!, { target: { value: "webdav" } });
    expect(m.field("port")!.value).toBe("443");
    m.type("port", "8443");
    fireEvent.change(m.field<HTMLSelectElement>("protocol")!, { target: { value: "ftp" } });
    expect(m.field("port")!.value).toBe("8443");
  });

  it("saving an edited key connection with an empty passphrase sends no secret and selects it", async () => {
    const m = await openManager([ftp, sftp]);
    fireEvent.click(m.row("box"));
    fireEvent.click(m.button("edit")!);
    m.type("user", "root");
    m.type("name", "  box  ");
    fireEvent.click(m.button("save")!);
    await waitFor(() => expect(backend.bodies("POST", "/api/connections")).toHaveLength(1));
    const { pass, passphrase, tunnel_pass, tunnel_passphrase, ...rest } = sftp;
    expect([pass, passphrase, tunnel_pass, tunnel_passphrase]).toEqual([null, null, null, null]);
    expect(backend.bodies("POST", "/api/connections")).toEqual([{ ...rest, user: "root" }]);
    expect(m.caption()).toBe("View Connection");
    expect(m.row("box").classList.contains("selected")).toBe(true);
    expect(backend.requests("POST", "/api/connect")).toHaveLength(0);
  });

  it("Save & Connect saves a new connection with its typed secrets, then connects the active side", async () => {
    const m = await openManager([]);
    fireEvent.click(m.card()!.querySelector(".conn-manager-new")!);
    m.type("name", "site");
    m.type("host", " h.example ");
    m.type("pass", "pw");
    fireEvent.click(m.field("use_tunnel")!);
    m.type("tunnel_host", "jump");
    m.type("tunnel_pass", "tp");
    fireEvent.click(m.button("save-connect")!);
    await waitFor(() => expect(backend.bodies("POST", "/api/connect")).toHaveLength(1));
    const want = {
      name: "site",
      protocol: "ftp",
      host: "h.example",
      port: 21,
      user: "",
      pass: "pw",
      use_tunnel: true,
      tunnel_host: "jump",
      tunnel_pass: "tp",
    };
    expect(backend.bodies("POST", "/api/connections")).toEqual([want]);
    expect(backend.bodies("POST", "/api/connect")).toEqual([{ side: "left", connection: want }]);
  });

  it("a typed tunnel password is gone after a click on another row", async () => {
    const m = await openManager([ftp, sftp]);
    fireEvent.click(m.row("box"));
    fireEvent.click(m.button("edit")!);
    m.type("tunnel_pass", "secret");
    expect(m.field("tunnel_pass")!.value).toBe("secret");
    fireEvent.click(m.row("files"));
    fireEvent.click(m.row("box"));
    fireEvent.click(m.button("edit")!);
    expect(m.field("tunnel_pass")!.value).toBe("");
  });

  it("Cancel leaves edit for the shown connection, and closes the dialog from view", async () => {
    const m = await openManager([ftp, sftp]);
    fireEvent.click(m.row("box"));
    fireEvent.click(m.button("edit")!);
    m.type("host", "changed");
    fireEvent.click(m.button("cancel")!);
    expect(m.field("host")!.value).toBe("box.example");
    fireEvent.click(m.button("cancel")!);
    expect(m.card()).toBeNull();
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/connections/dialog")).toEqual([
        { open: true },
        { open: false },
      ]),
    );
  });

  it("a confirmed delete sends the name, and the deleted connection is no longer shown", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValue(true);
    const m = await openManager([ftp, sftp]);
    fireEvent.click(m.button("delete")!);
    expect(confirm).toHaveBeenCalledWith("Delete this connection?");
    await sleep(30);
    expect(backend.requests("DELETE", "/api/connections/files")).toHaveLength(0);
    saved = [sftp];
    fireEvent.click(m.button("delete")!);
    await waitFor(() => expect(m.card()!.querySelectorAll(".drive-row")).toHaveLength(1));
    expect(backend.requests("DELETE", "/api/connections/files")).toHaveLength(1);
    // The remaining connection is shown, with its own Edit and Connect.
    expect(m.field("host")!.value).toBe("box.example");
    fireEvent.click(m.button("connect")!);
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/connect")).toEqual([{ side: "left", connection: sftp }]),
    );
  });

  it("Connect hands the listed connection to the active side and closes", async () => {
    const m = await openManager([ftp, sftp]);
    fireEvent.click(m.row("box"));
    fireEvent.click(m.button("connect")!);
    expect(m.card()).toBeNull();
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/connect")).toEqual([{ side: "left", connection: sftp }]),
    );
  });

  it.each([
    ["Cancel", null, {}],
    ["OK with nothing typed", "", {}],
    ["OK with a password", "pw", { password: "pw" }],
  ] as const)("the export prompt answered with %s", async (_n, typed, body) => {
    const m = await openManager([ftp]);
    fireEvent.click(m.button("export")!);
    const prompt = m.view.container.querySelector<HTMLElement>(".prompt-overlay")!;
    expect(prompt.querySelector(".modal-title")?.textContent).toBe(
      "Protect export with a password?",
    );
    const input = prompt.querySelector<HTMLInputElement>("input")!;
    expect(input.type).toBe("password");
    const buttons = prompt.querySelectorAll<HTMLButtonElement>(".modal-btn");
    if (typed === null) fireEvent.click(buttons[0]!);
    else {
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.click(buttons[1]!);
    }
    expect(m.view.container.querySelector(".prompt-overlay")).toBeNull();
    expect(m.card()).not.toBeNull();
    await waitFor(() => expect(backend.bodies("POST", "/api/connections/export")).toEqual([body]));
  });

  it("Import sends the chosen file's text without a password", async () => {
    const m = await openManager([ftp]);
    const chooser = m.card()!.querySelector<HTMLInputElement>('input[type="file"]')!;
    expect(chooser.accept).toBe(".json,application/json");
    const file = new File(['{"om_connections":1,"connections":[]}'], "c.json", {
      type: "application/json",
    });
    await act(async () => {
      fireEvent.change(chooser, { target: { files: [file] } });
      await sleep(20);
    });
    await waitFor(() =>
      expect(backend.bodies("POST", "/api/connections/import")).toEqual([
        { data: '{"om_connections":1,"connections":[]}' },
      ]),
    );
  });
});
