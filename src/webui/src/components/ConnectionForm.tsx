// The small dialog for a new or an edited saved connection (without the tunnel fields).
import { useState, type ReactNode } from "react";

import type { ApiConnection } from "../api/types";
import { t } from "../i18n/messages";
import {
  canSave,
  formRecord,
  initialForm,
  portFromText,
  withProtocol,
  type ConnectionFormState,
} from "../state/connectionForm";
import { AuthSelect, FieldRow, ProtocolSelect, SaveButtons, TextField } from "./ConnectionFields";
import { Modal } from "./Modal";

export interface ConnectionFormProps {
  initial?: ApiConnection;
  onCancel: () => void;
  onSave: (connection: ApiConnection, connectAfter: boolean) => void;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <FieldRow style="conn-form" label={label}>
      {children}
    </FieldRow>
  );
}

export function ConnectionForm({ initial, onCancel, onSave }: ConnectionFormProps) {
  const [form, setForm] = useState<ConnectionFormState>(() => initialForm(initial));
  const editing = initial !== undefined;
  const set = (patch: Partial<ConnectionFormState>) => setForm((f) => ({ ...f, ...patch }));
  const isWebdav = form.protocol === "webdav";
  const isSftp = form.protocol === "sftp";
  const saveOk = canSave(form);
  const save = (connectAfter: boolean) => onSave(formRecord(form, initial), connectAfter);

  return (
    <Modal onDismiss={onCancel} cardClass="conn-form-card">
      <div className="modal-title">{editing ? "Edit Connection" : "New Connection"}</div>
      <Row label={t("conn_manager.protocol")}>
        <ProtocolSelect
          value={form.protocol}
          disabled={editing}
          onChange={(protocol) => setForm((f) => withProtocol(f, protocol))}
        />
      </Row>
      <Row label={t("find.hdr_name")}>
        <TextField
          name="name"
          autoFocus
          placeholder="files.example.com"
          value={form.name}
          onChange={(name) => set({ name })}
        />
      </Row>
      <Row label={isWebdav ? "URL" : "Host"}>
        <TextField
          name="host"
          placeholder={isWebdav ? "https://dav.example.com/remote.php/webdav" : "ftp.example.com"}
          value={form.host}
          onChange={(host) => set({ host })}
        />
        {!isWebdav && (
          <TextField
            extraClass="conn-form-port"
            name="port"
            type="number"
            value={String(form.port)}
            onChange={(text) => set({ port: portFromText(text), portTouched: true })}
          />
        )}
      </Row>
      <Row label={t("webhelm.user")}>
        <TextField name="user" value={form.user} onChange={(user) => set({ user })} />
      </Row>
      {isSftp && (
        <Row label={t("webhelm.auth")}>
          <AuthSelect
            name="auth"
            value={form.auth}
            onChange={(auth) => set({ auth })}
            passwordLabel={t("webhelm.password")}
            keyLabel={t("webhelm.private_key")}
          />
        </Row>
      )}
      {isSftp && form.auth === "key" ? (
        <>
          <Row label={t("webhelm.key_path")}>
            <TextField
              name="key_path"
              placeholder="~/.ssh/id_ed25519"
              value={form.keyPath}
              onChange={(keyPath) => set({ keyPath })}
            />
          </Row>
          <Row label={t("webhelm.passphrase")}>
            <TextField
              name="passphrase"
              type="password"
              value={form.passphrase}
              onChange={(passphrase) => set({ passphrase })}
            />
          </Row>
        </>
      ) : (
        <Row label={t("webhelm.password")}>
          <TextField
            name="password"
            type="password"
            value={form.password}
            onChange={(password) => set({ password })}
          />
        </Row>
      )}
      <Row label={t("webhelm.remote_path")}>
        <TextField
          name="remote_path"
          placeholder="/"
          value={form.remotePath}
          onChange={(remotePath) => set({ remotePath })}
        />
      </Row>
      <div className="modal-buttons">
        <button type="button" className="modal-btn cancel" onClick={onCancel}>
          {t("account.cancel")}
        </button>
        <SaveButtons saveOk={saveOk} onSave={save} connectLabel={"Save & Connect"} />
      </div>
    </Modal>
  );
}
