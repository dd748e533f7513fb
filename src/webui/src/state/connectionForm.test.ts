import { describe, expect, it } from "vitest";

import type { ApiConnection } from "../api/types";
import { canSave, formRecord, initialForm, portFromText, withProtocol } from "./connectionForm";

const saved: ApiConnection = {
  name: "box",
  protocol: "sftp",
  host: "h.example",
  port: 2200,
  user: "me",
  pass: null,
  auth_type: "key",
  key_path: "/k",
  passphrase: null,
  remote_path: "/srv",
  use_tunnel: true,
  tunnel_host: "jump",
  tunnel_port: 22,
  tunnel_user: "j",
  tunnel_auth_type: "password",
  tunnel_pass: null,
  tunnel_key_path: null,
  tunnel_passphrase: null,
};

describe("connection form", () => {
  it("a new form starts as FTP on 21 with password auth", () => {
    expect(initialForm(undefined)).toMatchObject({
      protocol: "ftp",
      port: 21,
      portTouched: false,
      auth: "password",
    });
  });

  it.each([
    ["sftp", false, 21, 22],
    ["webdav", false, 21, 443],
    ["other", false, 22, 21],
    ["webdav", true, 2222, 2222],
  ])("switching to %s (touched %s) moves port %d to %d", (protocol, touched, from, to) => {
    const f = { ...initialForm(undefined), port: from, portTouched: touched };
    expect(withProtocol(f, protocol).port).toBe(to);
  });

  it.each([
    ["2222", 2222],
    ["", 0],
    ["abc", 0],
  ])("port text %j is %d", (text, n) => {
    expect(portFromText(text)).toBe(n);
  });

  it.each([
    ["a", "h", true],
    ["  ", "h", false],
    ["a", " ", false],
  ])("name %j host %j can be saved: %s", (name, host, ok) => {
    expect(canSave({ ...initialForm(undefined), name, host })).toBe(ok);
  });

  it("a new FTP record trims, leaves out empty optionals and has no SFTP fields", () => {
    const f = { ...initialForm(undefined), name: " n ", host: " h ", user: " u ", auth: "key" };
    expect(formRecord(f, undefined)).toEqual({
      name: "n",
      protocol: "ftp",
      host: "h",
      port: 21,
      user: " u ",
    });
  });

  it("an edited SFTP record without a typed secret sends none and keeps the tunnel fields", () => {
    const f = initialForm(saved);
    expect(f).toMatchObject({ protocol: "sftp", portTouched: true, password: "", auth: "key" });
    const rec = formRecord({ ...f, remotePath: " /data " }, saved);
    expect(rec).not.toHaveProperty("pass");
    expect(rec).not.toHaveProperty("passphrase");
    expect(rec).not.toHaveProperty("tunnel_pass");
    expect(rec).not.toHaveProperty("tunnel_passphrase");
    expect(rec).toMatchObject({
      auth_type: "key",
      key_path: "/k",
      remote_path: "/data",
      use_tunnel: true,
      tunnel_host: "jump",
      tunnel_user: "j",
      port: 2200,
    });
  });

  it("an SFTP record with password auth carries the typed password and no key fields", () => {
    const f = { ...initialForm(saved), auth: "password", password: "pw", keyPath: "/k" };
    const rec = formRecord(f, saved);
    expect(rec).toMatchObject({ auth_type: "password", pass: "pw" });
    expect(rec).not.toHaveProperty("key_path");
  });
});
