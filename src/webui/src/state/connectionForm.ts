// The fields of the small connection form and the record it hands on. The tunnel fields are not
// shown: an edited record keeps them, and every other field the form does not own, unchanged.
import type { ApiConnection } from "../api/types";

export type FormProtocol = "ftp" | "sftp" | "webdav";

export interface ConnectionFormState {
  protocol: string;
  name: string;
  host: string;
  port: number;
  portTouched: boolean;
  user: string;
  password: string;
  remotePath: string;
  auth: string;
  keyPath: string;
  passphrase: string;
}

export function defaultPort(protocol: string): number {
  switch (protocol) {
    case "sftp":
      return 22;
    case "webdav":
      return 443;
    default:
      return 21;
  }
}

export function initialForm(initial: ApiConnection | undefined): ConnectionFormState {
  if (!initial) {
    return {
      protocol: "ftp",
      name: "",
      host: "",
      port: 21,
      portTouched: false,
      user: "",
      password: "",
      remotePath: "",
      auth: "password",
      keyPath: "",
      passphrase: "",
    };
  }
  return {
    protocol: initial.protocol.toLowerCase(),
    name: initial.name,
    host: initial.host,
    port: initial.port,
    portTouched: true,
    user: initial.user,
    password: initial.pass ?? "",
    remotePath: initial.remote_path ?? "",
    auth: initial.auth_type || "password",
    keyPath: initial.key_path ?? "",
    passphrase: initial.passphrase ?? "",
  };
}

// Another protocol brings its default port unless the user typed one.
export function withProtocol(form: ConnectionFormState, protocol: string): ConnectionFormState {
  return {
    ...form,
    protocol,
    port: form.portTouched ? form.port : defaultPort(protocol),
  };
}

// What the port field's text means: not a number gives 0.
export function portFromText(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}

export function canSave(form: ConnectionFormState): boolean {
  return form.name.trim() !== "" && form.host.trim() !== "";
}

export function formRecord(
  form: ConnectionFormState,
  initial: ApiConnection | undefined,
): ApiConnection {
  const base: ApiConnection = { ...(initial ?? ({} as ApiConnection)) };
  // The fields this form owns; an absent secret keeps the stored one on the server.
  delete base.pass;
  delete base.remote_path;
  delete base.auth_type;
  delete base.key_path;
  delete base.passphrase;
  // The list carries the tunnel's secrets as null; leave them out so the stored ones are kept.
  if (base.tunnel_pass === null) delete base.tunnel_pass;
  if (base.tunnel_passphrase === null) delete base.tunnel_passphrase;
  const record: ApiConnection = {
    ...base,
    name: form.name.trim(),
    protocol: form.protocol,
    host: form.host.trim(),
    port: form.port,
    user: form.user,
  };
  if (form.password !== "") record.pass = form.password;
  const remote = form.remotePath.trim();
  if (remote !== "") record.remote_path = remote;
  if (form.protocol === "sftp") {
    record.auth_type = form.auth === "key" ? "key" : "password";
    if (record.auth_type === "key") {
      const key = form.keyPath.trim();
      if (key !== "") record.key_path = key;
      if (form.passphrase !== "") record.passphrase = form.passphrase;
    }
  }
  return record;
}
