// Records of the server's JSON interface, as the client reads them. Field names are the wire
// names; optional values arrive as null (or, where the server leaves them out, undefined).

export type PanelSide = "left" | "right";

export interface ApiLevel {
  name: string;
  is_archive: boolean;
  label?: string | null;
  icon?: string | null;
}

export interface ApiFileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number | null;
  modified: string | null;
}

export interface ApiTab {
  id: number;
  title: string;
  icon?: string | null;
}

export interface ApiPanelState {
  levels: ApiLevel[];
  path: string;
  entries: ApiFileEntry[];
  showing_selector: boolean;
  view_mode: string;
  selected?: string | null;
  tabs: ApiTab[];
  active_tab: number;
}

export interface ApiDrive {
  name: string;
  key: string;
  path: string;
  icon: string;
  kind: string;
  subtitle: string;
  is_favorite: boolean;
  is_online: boolean;
}

export interface ApiFileContent {
  path: string;
  content: string;
  is_binary: boolean;
}

export interface ApiOperation {
  id: number;
  kind: string;
  current_file: string;
  done_bytes: number;
  total_bytes: number;
  done_files: number;
  total_files: number;
  speed_bps: number;
}

// One saved connection. The server lists the four secrets (pass, passphrase, tunnel_pass,
// tunnel_passphrase) as null; a value left undefined is left out of a request body.
export interface ApiConnection {
  name: string;
  protocol: string;
  host: string;
  port: number;
  user: string;
  pass?: string | null;
  auth_type?: string | null;
  key_path?: string | null;
  passphrase?: string | null;
  remote_path?: string | null;
  use_tunnel?: boolean | null;
  tunnel_host?: string | null;
  tunnel_port?: number | null;
  tunnel_user?: string | null;
  tunnel_auth_type?: string | null;
  tunnel_pass?: string | null;
  tunnel_key_path?: string | null;
  tunnel_passphrase?: string | null;
}
