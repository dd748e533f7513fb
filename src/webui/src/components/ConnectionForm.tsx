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

export interface ConnectionFormProps {
  initial?: ApiConnection;
  onCancel: () => void;
  onSave: (connection: ApiConnection, connectAfter: boolean) => void;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="conn-form-row">
      <span className="conn-form-label">{label}</span>
      {children}
    </label>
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
    <div
      className="modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="modal-card conn-form-card" role="dialog">
        <div className="modal-title">{editing ? "Edit Connection" : "New Connection"}</div>
        <Row label={t("conn_manager.protocol")}>
          <select
            className="modal-input"
            name="protocol"
            value={form.protocol}
            disabled={editing}
            onChange={(e) => setForm((f) => withProtocol(f, e.target.value))}
          >
            <option value="ftp">FTP</option>
            <option value="sftp">SFTP</option>
            <option value="webdav">WebDAV</option>
          </select>
        </Row>
        <Row label={t("find.hdr_name")}>
          <input
            className="modal-input"
            name="name"
            autoFocus
            placeholder="files.example.com"
            value={form.name}
            onChange={(e) => set({ name: e.target.value })}
          />
        </Row>
        <Row label={isWebdav ? "URL" : "Host"}>
          <input
            className="modal-input"
            name="host"
            placeholder={isWebdav ? "https://dav.example.com/remote.php/webdav" : "ftp.example.com"}
            value={form.host}
            onChange={(e) => set({ host: e.target.value })}
          />
          {!isWebdav && (
            <input
              className="modal-input conn-form-port"
              name="port"
              type="number"
              value={String(form.port)}
              onChange={(e) => set({ port: portFromText(e.target.value), portTouched: true })}
            />
          )}
        </Row>
        <Row label={t("webhelm.user")}>
          <input
            className="modal-input"
            name="user"
            value={form.user}
            onChange={(e) => set({ user: e.target.value })}
          />
        </Row>
        {isSftp && (
          <Row label={t("webhelm.auth")}>
            <select
              className="modal-input"
              name="auth"
              value={form.auth}
              onChange={(e) => set({ auth: e.target.value })}
            >
              <option value="password">{t("webhelm.password")}</option>
              <option value="key">{t("webhelm.private_key")}</option>
            </select>
          </Row>
        )}
        {isSftp && form.auth === "key" ? (
          <>
            <Row label={t("webhelm.key_path")}>
              <input
                className="modal-input"
                name="key_path"
                placeholder="~/.ssh/id_ed25519"
                value={form.keyPath}
                onChange={(e) => set({ keyPath: e.target.value })}
              />
            </Row>
            <Row label={t("webhelm.passphrase")}>
              <input
                className="modal-input"
                name="passphrase"
                type="password"
                value={form.passphrase}
                onChange={(e) => set({ passphrase: e.target.value })}
              />
            </Row>
          </>
        ) : (
          <Row label={t("webhelm.password")}>
            <input
              className="modal-input"
              name="password"
              type="password"
              value={form.password}
              onChange={(e) => set({ password: e.target.value })}
            />
          </Row>
        )}
        <Row label={t("webhelm.remote_path")}>
          <input
            className="modal-input"
            name="remote_path"
            placeholder="/"
            value={form.remotePath}
            onChange={(e) => set({ remotePath: e.target.value })}
          />
        </Row>
        <div className="modal-buttons">
          <button type="button" className="modal-btn cancel" onClick={onCancel}>
            {t("account.cancel")}
          </button>
          <button
            type="button"
            className="modal-btn confirm"
            data-cmd="save"
            disabled={!saveOk}
            onClick={() => save(false)}
          >
            {t("common_forms.save")}
          </button>
          <button
            type="button"
            className="modal-btn confirm"
            data-cmd="save-connect"
            disabled={!saveOk}
            onClick={() => save(true)}
          >
            Save &amp; Connect
          </button>
        </div>
      </div>
    </div>
  );
}
