// The connections manager's rules: which connection it shows, its modes and the record it saves.
// The four secrets are typed beside the form and never held in it, since the list carries none.
import type { ApiConnection } from "../api/types";
import { defaultPort } from "./connectionForm";

export type ManagerMode = "view" | "edit" | "new";

export interface TypedSecrets {
  pass: string;
  passphrase: string;
  tunnelPass: string;
  tunnelPassphrase: string;
}

export interface ManagerState {
  selected: string | null;
  mode: ManagerMode;
  form: ApiConnection;
  secrets: TypedSecrets;
  portTouched: boolean;
}

export type ManagerEvent =
  | { type: "list"; connections: readonly ApiConnection[] }
  | { type: "select"; connection: ApiConnection }
  | { type: "new" }
  | { type: "edit" }
  | { type: "cancel"; connections: readonly ApiConnection[] }
  | { type: "saved"; name: string }
  | { type: "protocol"; protocol: string }
  | { type: "field"; patch: Partial<ApiConnection> }
  | { type: "port"; port: number }
  | { type: "secret"; key: keyof TypedSecrets; value: string };

export const kNoSecrets: TypedSecrets = {
  pass: "",
  passphrase: "",
  tunnelPass: "",
  tunnelPassphrase: "",
};

export function emptyConnection(): ApiConnection {
  return { name: "", protocol: "ftp", host: "", port: 21, user: "" };
}

export function initialManager(connections: readonly ApiConnection[]): ManagerState {
  const first = connections[0];
  return {
    selected: first ? first.name : null,
    mode: "view",
    form: first ? { ...first } : emptyConnection(),
    secrets: kNoSecrets,
    portTouched: false,
  };
}

const byName = (connections: readonly ApiConnection[], name: string | null) =>
  name === null ? undefined : connections.find((c) => c.name === name);

export function reduceManager(state: ManagerState, event: ManagerEvent): ManagerState {
  switch (event.type) {
    case "list": {
      // Only the view follows the list. A list that arrives after the dialog opened empty, or
      // without the shown connection (it was deleted), shows its first connection, or none.
      if (state.mode !== "view") return state;
      const listed = byName(event.connections, state.selected);
      if (listed) return { ...state, form: { ...listed } };
      const first = event.connections[0];
      if (first) return { ...state, selected: first.name, form: { ...first } };
      return state.selected === null
        ? state
        : { ...state, selected: null, form: emptyConnection() };
    }
    case "select":
      return {
        ...state,
        mode: "view",
        selected: event.connection.name,
        form: { ...event.connection },
        secrets: kNoSecrets,
      };
    case "new":
      return {
        selected: null,
        mode: "new",
        form: emptyConnection(),
        secrets: kNoSecrets,
        portTouched: false,
      };
    case "edit":
      return state.mode === "view" && state.selected !== null ? { ...state, mode: "edit" } : state;
    case "cancel": {
      if (state.mode === "view") return state;
      const shown = byName(event.connections, state.selected) ?? event.connections[0];
      return {
        ...state,
        mode: "view",
        selected: shown ? shown.name : null,
        form: shown ? { ...shown } : emptyConnection(),
        secrets: kNoSecrets,
      };
    }
    case "saved":
      return {
        ...state,
        mode: "view",
        selected: event.name,
        form: { ...state.form, name: state.form.name.trim(), host: state.form.host.trim() },
        secrets: kNoSecrets,
      };
    case "protocol":
      // Only a new connection may change its protocol.
      if (state.mode !== "new") return state;
      return {
        ...state,
        form: {
          ...state.form,
          protocol: event.protocol,
          port: state.portTouched ? state.form.port : defaultPort(event.protocol),
        },
      };
    case "field":
      return state.mode === "view" ? state : { ...state, form: { ...state.form, ...event.patch } };
    case "port":
      return state.mode === "view"
        ? state
        : { ...state, form: { ...state.form, port: event.port }, portTouched: true };
    case "secret":
      return state.mode === "view"
        ? state
        : { ...state, secrets: { ...state.secrets, [event.key]: event.value } };
  }
}

// Protocols come in any letter case (an imported list is taken as it is).
export const protocolOf = (c: ApiConnection) => c.protocol.toLowerCase();
export const usesKey = (c: ApiConnection) => protocolOf(c) === "sftp" && c.auth_type === "key";
export const tunnelUsesKey = (c: ApiConnection) => c.tunnel_auth_type === "key";

export function canSaveConnection(form: ApiConnection): boolean {
  return form.name.trim() !== "" && form.host.trim() !== "";
}

// The record handed to the save: the form as it stands with its name and host trimmed, and only
// the typed secrets that apply. An absent secret makes the server keep the stored one, so the
// nulls the list carries are left out as well.
export function recordToSave(form: ApiConnection, secrets: TypedSecrets): ApiConnection {
  const record: ApiConnection = { ...form, name: form.name.trim(), host: form.host.trim() };
  delete record.pass;
  delete record.passphrase;
  delete record.tunnel_pass;
  delete record.tunnel_passphrase;
  if (secrets.pass !== "") record.pass = secrets.pass;
  if (usesKey(form) && secrets.passphrase !== "") record.passphrase = secrets.passphrase;
  if (form.use_tunnel === true) {
    if (secrets.tunnelPass !== "") record.tunnel_pass = secrets.tunnelPass;
    if (secrets.tunnelPassphrase !== "") record.tunnel_passphrase = secrets.tunnelPassphrase;
  }
  return record;
}

// What an export answer means: Cancel (null) and an empty answer both export without a password.
export function exportPassword(answer: string | null): string | undefined {
  return answer === null || answer === "" ? undefined : answer;
}
