// A saved connection as the list route gives it back, every secret null: the tests spread it and
// change only the fields their case is about.
import type { ApiConnection } from "../types";

export const ftpConnection: ApiConnection = {
  name: "files",
  protocol: "ftp",
  host: "ftp.example",
  port: 21,
  user: "anon",
  pass: null,
  auth_type: null,
  key_path: null,
  passphrase: null,
  remote_path: "/pub",
  use_tunnel: null,
  tunnel_host: null,
  tunnel_port: null,
  tunnel_user: null,
  tunnel_auth_type: null,
  tunnel_pass: null,
  tunnel_key_path: null,
  tunnel_passphrase: null,
};
