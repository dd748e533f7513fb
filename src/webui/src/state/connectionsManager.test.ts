import { describe, expect, it } from "vitest";

import { ftpConnection } from "../api/testing/connections";
import type { ApiConnection } from "../api/types";
import {
  canSaveConnection,
  exportPassword,
  initialManager,
  kNoSecrets,
  recordToSave,
  reduceManager,
  type ManagerEvent,
  type ManagerState,
} from "./connectionsManager";

const ftp = ftpConnection;
const sftp: ApiConnection = {
  ...ftp,
  name: "box",
  protocol: "sftp",
  host: "box.example",
  port: 2200,
  auth_type: "key",
  key_path: "/home/me/.ssh/id_ed25519",
  use_tunnel: true,
  tunnel_host: "jump.example",
  tunnel_auth_type: "password",
};
const list = [ftp, sftp];

const run = (state: ManagerState, ...events: ManagerEvent[]) => events.reduce(reduceManager, state);

describe("connections manager state", () => {
  it("starts on the first connection in view, or on the empty FTP record", () => {
    expect(initialManager(list)).toMatchObject({ selected: "files", mode: "view", form: ftp });
    expect(initialManager([])).toEqual({
      selected: null,
      mode: "view",
      form: { name: "", protocol: "ftp", host: "", port: 21, user: "" },
      secrets: kNoSecrets,
      portTouched: false,
    });
  });

  it.each([
    ["ftp to sftp", [{ type: "protocol", protocol: "sftp" }], 22],
    [
      "sftp then webdav",
      [
        { type: "protocol", protocol: "sftp" },
        { type: "protocol", protocol: "webdav" },
      ],
      443,
    ],
    ["an unknown protocol", [{ type: "protocol", protocol: "gopher" }], 21],
    [
      "a typed port is kept",
      [
        { type: "port", port: 2121 },
        { type: "protocol", protocol: "webdav" },
      ],
      2121,
    ],
    [
      "an emptied port is kept as 0",
      [
        { type: "port", port: 0 },
        { type: "protocol", protocol: "sftp" },
      ],
      0,
    ],
  ] as [string, ManagerEvent[], number][])("in new, %s gives port %d", (_n, events, port) => {
    const s = run(initialManager(list), { type: "new" }, ...events);
    expect(s.form.port).toBe(port);
  });

  it("New resets the typed port; showing another connection does not", () => {
    const typed = run(initialManager(list), { type: "new" }, { type: "port", port: 99 });
    expect(typed.portTouched).toBe(true);
    expect(run(typed, { type: "select", connection: sftp }).portTouched).toBe(true);
    expect(run(typed, { type: "new" }).portTouched).toBe(false);
  });

  it("an edited connection cannot change its protocol, and view changes nothing", () => {
    const edit = run(
      initialManager(list),
      { type: "edit" },
      { type: "protocol", protocol: "sftp" },
    );
    expect(edit.form).toEqual(ftp);
    const view = run(
      initialManager(list),
      { type: "field", patch: { host: "x" } },
      { type: "port", port: 1 },
      { type: "secret", key: "pass", value: "p" },
    );
    expect(view).toEqual(initialManager(list));
  });

  it.each([
    ["a row click", { type: "select", connection: sftp }],
    ["New", { type: "new" }],
    ["Cancel", { type: "cancel", connections: list }],
    ["a save", { type: "saved", name: "files" }],
  ] as [string, ManagerEvent][])("%s empties the typed secrets", (_n, event) => {
    const typed = run(
      initialManager(list),
      { type: "edit" },
      { type: "secret", key: "tunnelPass", value: "tp" },
      { type: "secret", key: "pass", value: "p" },
    );
    expect(typed.secrets).toMatchObject({ pass: "p", tunnelPass: "tp" });
    expect(run(typed, event).secrets).toEqual(kNoSecrets);
  });

  it("Cancel goes back to the selected connection, or the first when none is selected", () => {
    const edited = run(
      initialManager(list),
      { type: "select", connection: sftp },
      { type: "edit" },
      { type: "field", patch: { host: "changed" } },
      { type: "cancel", connections: list },
    );
    expect(edited).toMatchObject({ mode: "view", selected: "box", form: sftp });
    const fresh = run(initialManager(list), { type: "new" }, { type: "cancel", connections: list });
    expect(fresh).toMatchObject({ mode: "view", selected: "files", form: ftp });
    const none = run(initialManager([]), { type: "new" }, { type: "cancel", connections: [] });
    expect(none).toMatchObject({ mode: "view", selected: null });
  });

  it("the view follows the refreshed list and drops a deleted connection", () => {
    const s = initialManager(list);
    const renamedHost = { ...ftp, host: "new.example" };
    expect(run(s, { type: "list", connections: [renamedHost, sftp] }).form.host).toBe(
      "new.example",
    );
    const afterDelete = run(s, { type: "list", connections: [sftp] });
    expect(afterDelete).toMatchObject({ selected: sftp.name, form: sftp });
    const lastDeleted = run(s, { type: "list", connections: [] });
    expect(lastDeleted).toMatchObject({ selected: null, form: { name: "" } });
    // A dialog opened before the list arrived shows the first connection once it comes.
    expect(run(initialManager([]), { type: "list", connections: list })).toMatchObject({
      selected: "files",
      form: ftp,
    });
    expect(
      run(initialManager(list), { type: "new" }, { type: "list", connections: [sftp] }).form.name,
    ).toBe("");
    // An edit in progress is not overwritten by a refresh.
    const editing = run(s, { type: "edit" }, { type: "field", patch: { user: "typed" } });
    expect(run(editing, { type: "list", connections: [renamedHost] }).form.user).toBe("typed");
  });

  it("a save selects the saved name with its trimmed fields and returns to view", () => {
    const s = run(
      initialManager([]),
      { type: "new" },
      { type: "field", patch: { name: "  site ", host: " h.example " } },
      { type: "saved", name: "site" },
    );
    expect(s).toMatchObject({ mode: "view", selected: "site" });
    expect(s.form).toMatchObject({ name: "site", host: "h.example" });
  });
});

describe("recordToSave", () => {
  const typed = { pass: "pw", passphrase: "pp", tunnelPass: "tp", tunnelPassphrase: "tpp" };

  it.each([
    ["ftp without a tunnel: only the password", ftp, typed, { pass: "pw" }],
    [
      "sftp with a key and a tunnel: all four",
      sftp,
      typed,
      { pass: "pw", passphrase: "pp", tunnel_pass: "tp", tunnel_passphrase: "tpp" },
    ],
    ["empty fields: none", sftp, kNoSecrets, {}],
    [
      "sftp with a password: no passphrase",
      { ...sftp, auth_type: "password" },
      typed,
      { pass: "pw", tunnel_pass: "tp", tunnel_passphrase: "tpp" },
    ],
    [
      "an SFTP key connection in capitals: the passphrase too",
      { ...sftp, protocol: "SFTP", use_tunnel: false },
      typed,
      { pass: "pw", passphrase: "pp" },
    ],
    [
      "a passphrase typed while the tunnel is off: not sent",
      { ...sftp, use_tunnel: false },
      { ...kNoSecrets, tunnelPass: "tp" },
      {},
    ],
  ] as [string, ApiConnection, typeof typed, Partial<ApiConnection>][])(
    "%s",
    (_n, form, secrets, want) => {
      const record = recordToSave(form, secrets);
      const sent = Object.fromEntries(
        (["pass", "passphrase", "tunnel_pass", "tunnel_passphrase"] as const)
          .filter((k) => k in record)
          .map((k) => [k, record[k]]),
      );
      expect(sent).toEqual(want);
    },
  );

  it("trims the name and the host and keeps every other field as the form holds it", () => {
    const record = recordToSave({ ...sftp, name: " box ", host: " box.example\t" }, kNoSecrets);
    const rest: ApiConnection = { ...sftp };
    delete rest.pass;
    delete rest.passphrase;
    delete rest.tunnel_pass;
    delete rest.tunnel_passphrase;
    expect(record).toEqual(rest);
  });

  it.each([
    ["", "h", false],
    ["  ", "h", false],
    ["n", " ", false],
    [" n ", " h ", true],
  ])("name %j and host %j can be saved: %s", (name, host, want) => {
    expect(canSaveConnection({ ...ftp, name, host })).toBe(want);
  });

  it.each([
    [null, undefined],
    ["", undefined],
    ["secret", "secret"],
  ])("the export answer %j exports with %j", (answer, want) => {
    expect(exportPassword(answer)).toBe(want);
  });
});
