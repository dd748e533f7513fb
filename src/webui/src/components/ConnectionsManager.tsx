// The dialog in which the user looks through, edits, deletes, connects, exports and imports the
// saved connections. It only collects input: the root carries out every request.
import { useReducer, useRef, useState, type ReactNode } from "react";

import type { ApiConnection } from "../api/types";
import { t } from "../i18n/messages";
import { portFromText } from "../state/connectionForm";
import {
  canSaveConnection,
  exportPassword,
  initialManager,
  protocolOf,
  recordToSave,
  reduceManager,
  tunnelUsesKey,
  usesKey,
  type TypedSecrets,
} from "../state/connectionsManager";
import {
  AuthSelect,
  FieldRow,
  ProtocolSelect,
  SaveButtons,
  TextField,
  type TextFieldProps,
} from "./ConnectionFields";
import { Modal } from "./Modal";
import { PasswordPrompt } from "./PasswordPrompt";

export interface ConnectionsManagerProps {
  connections: readonly ApiConnection[];
  onSave: (connection: ApiConnection, connectAfter: boolean) => void;
  onDelete: (name: string) => void;
  onConnect: (connection: ApiConnection) => void;
  onExport: (password?: string) => void;
  onImport: (text: string, password?: string) => void;
  onClose: () => void;
}

const kHiddenSecret = "••••••";

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <FieldRow style="conn-manager" label={label}>
      {children}
    </FieldRow>
  );
}

// A typed secret is never offered the browser's saved passwords.
function SecretField(props: Omit<TextFieldProps, "type" | "autoComplete">) {
  return <TextField type="password" autoComplete="new-password" {...props} />;
}

export function ConnectionsManager(props: ConnectionsManagerProps) {
  const { connections } = props;
  const [state, dispatch] = useReducer(reduceManager, connections, initialManager);
  const [askingExport, setAskingExport] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const { mode, form, secrets, selected } = state;
  const viewing = mode === "view";

  // Follows a refreshed list in the same render, so no frame shows the list without its form.
  const [shownList, setShownList] = useState(connections);
  if (shownList !== connections) {
    setShownList(connections);
    dispatch({ type: "list", connections });
  }

  const set = (patch: Partial<ApiConnection>) => dispatch({ type: "field", patch });
  const secret = (key: keyof TypedSecrets) => (value: string) =>
    dispatch({ type: "secret", key, value });
  const listed = connections.find((c) => c.name === selected);
  const saveOk = canSaveConnection(form);

  const save = (connectAfter: boolean) => {
    if (!saveOk) return;
    const record = recordToSave(form, secrets);
    props.onSave(record, connectAfter);
    dispatch({ type: "saved", name: record.name });
  };
  const cancel = () => {
    if (viewing) props.onClose();
    else dispatch({ type: "cancel", connections });
  };
  const remove = () => {
    if (selected === null) return;
    if (window.confirm(t("conn_manager.delete_confirm"))) props.onDelete(selected);
  };
  const connect = () => {
    if (!listed) return;
    props.onConnect(listed);
    props.onClose();
  };
  const importFile = async (file: File | undefined) => {
    if (!file) return;
    props.onImport(await file.text());
  };

  // Placeholders of the hidden fields: the view only hints that a password may be stored.
  const keepStored = t("conn_manager.keep_stored_password");
  const passwordHint = viewing ? kHiddenSecret : mode === "edit" ? keepStored : undefined;
  const passphraseHint = viewing ? undefined : keepStored;
  const tunnelPasswordHint = viewing ? kHiddenSecret : keepStored;

  const isSftp = protocolOf(form) === "sftp";
  const key = usesKey(form);
  const tunnel = form.use_tunnel === true;
  const tunnelKey = tunnelUsesKey(form);
  const caption =
    mode === "new"
      ? t("conn_manager.new_connection")
      : mode === "edit"
        ? t("webhelm.edit_connection")
        : t("conn_manager.view_connection");

  const fields = (
    <div className="conn-manager-fields">
      <Row label={t("conn_manager.name")}>
        <TextField
          name="name"
          value={form.name}
          disabled={viewing}
          onChange={(name) => set({ name })}
        />
      </Row>
      <Row label={t("conn_manager.protocol")}>
        <ProtocolSelect
          value={protocolOf(form)}
          disabled={mode !== "new"}
          onChange={(protocol) => dispatch({ type: "protocol", protocol })}
        />
      </Row>
      {isSftp && (
        <Row label={t("conn_manager.auth_type")}>
          <AuthSelect
            name="auth_type"
            value={form.auth_type === "key" ? "key" : "password"}
            disabled={viewing}
            onChange={(auth_type) => set({ auth_type })}
            passwordLabel={t("conn_manager.auth_password")}
            keyLabel={t("conn_manager.auth_key")}
          />
        </Row>
      )}
      <Row label={t("conn_manager.host")}>
        <TextField
          name="host"
          value={form.host}
          disabled={viewing}
          onChange={(host) => set({ host })}
        />
        <TextField
          extraClass="conn-manager-port"
          name="port"
          type="number"
          value={form.port}
          disabled={viewing}
          onChange={(text) => dispatch({ type: "port", port: portFromText(text) })}
        />
      </Row>
      <Row label={t("conn_manager.username")}>
        <TextField
          name="user"
          value={form.user}
          disabled={viewing}
          onChange={(user) => set({ user })}
        />
      </Row>
      {!key && (
        <Row label={t("conn_manager.password")}>
          <SecretField
            name="pass"
            value={secrets.pass}
            placeholder={passwordHint}
            disabled={viewing}
            onChange={secret("pass")}
          />
        </Row>
      )}
      <Row label={t("webhelm.remote_path")}>
        <TextField
          name="remote_path"
          value={form.remote_path ?? ""}
          placeholder="/"
          disabled={viewing}
          onChange={(remote_path) => set({ remote_path })}
        />
      </Row>
      {key && (
        <>
          <Row label={t("conn_manager.key_path")}>
            <TextField
              name="key_path"
              value={form.key_path ?? ""}
              disabled={viewing}
              onChange={(key_path) => set({ key_path })}
            />
          </Row>
          <Row label={t("conn_manager.passphrase")}>
            <SecretField
              name="passphrase"
              value={secrets.passphrase}
              placeholder={passphraseHint}
              disabled={viewing}
              onChange={secret("passphrase")}
            />
          </Row>
        </>
      )}
      <Row label={t("conn_manager.use_tunnel")}>
        <input
          type="checkbox"
          name="use_tunnel"
          checked={tunnel}
          disabled={viewing}
          onChange={(e) => set({ use_tunnel: e.target.checked })}
        />
      </Row>
      {tunnel && (
        <>
          <Row label={t("conn_manager.tunnel_host")}>
            <TextField
              name="tunnel_host"
              value={form.tunnel_host ?? ""}
              disabled={viewing}
              onChange={(tunnel_host) => set({ tunnel_host })}
            />
            <TextField
              extraClass="conn-manager-port"
              name="tunnel_port"
              type="number"
              value={form.tunnel_port ?? 22}
              disabled={viewing}
              onChange={(text) => set({ tunnel_port: portFromText(text) })}
            />
          </Row>
          <Row label={t("conn_manager.tunnel_user")}>
            <TextField
              name="tunnel_user"
              value={form.tunnel_user ?? ""}
              disabled={viewing}
              onChange={(tunnel_user) => set({ tunnel_user })}
            />
          </Row>
          <Row label={t("conn_manager.auth_type")}>
            <AuthSelect
              name="tunnel_auth_type"
              value={tunnelKey ? "key" : "password"}
              disabled={viewing}
              onChange={(tunnel_auth_type) => set({ tunnel_auth_type })}
              passwordLabel={t("conn_manager.auth_password")}
              keyLabel={t("conn_manager.auth_key")}
            />
          </Row>
          {tunnelKey ? (
            <>
              <Row label={t("conn_manager.key_path")}>
                <TextField
                  name="tunnel_key_path"
                  value={form.tunnel_key_path ?? ""}
                  disabled={viewing}
                  onChange={(tunnel_key_path) => set({ tunnel_key_path })}
                />
              </Row>
              <Row label={t("conn_manager.passphrase")}>
                <SecretField
                  name="tunnel_passphrase"
                  value={secrets.tunnelPassphrase}
                  placeholder={passphraseHint}
                  disabled={viewing}
                  onChange={secret("tunnelPassphrase")}
                />
              </Row>
            </>
          ) : (
            <Row label={t("conn_manager.password")}>
              <SecretField
                name="tunnel_pass"
                value={secrets.tunnelPass}
                placeholder={tunnelPasswordHint}
                disabled={viewing}
                onChange={secret("tunnelPass")}
              />
            </Row>
          )}
        </>
      )}
    </div>
  );

  return (
    <>
      <Modal onDismiss={props.onClose} cardClass="conn-manager-card">
        <div className="modal-title">{t("conn_manager.title")}</div>
        <div className="conn-manager-columns">
          <div className="conn-manager-left">
            <div className="conn-manager-caption">{t("conn_manager.saved_connections")}</div>
            <div className="conn-manager-list">
              {connections.length === 0 ? (
                <div className="conn-manager-hint">{t("webhelm.no_saved_connections_yet")}</div>
              ) : (
                connections.map((c) => (
                  <div
                    key={c.name}
                    className={
                      mode !== "new" && c.name === selected ? "drive-row selected" : "drive-row"
                    }
                    onClick={() => dispatch({ type: "select", connection: c })}
                  >
                    <span className="drive-name">{c.name}</span>
                    <span className="drive-path">{c.protocol.toUpperCase()}</span>
                  </div>
                ))
              )}
            </div>
            <button
              type="button"
              className="modal-btn cancel conn-manager-new"
              onClick={() => dispatch({ type: "new" })}
            >
              {"+ "}
              {t("conn_manager.new_connection")}
            </button>
          </div>
          <div className="conn-manager-right">
            <div className="conn-manager-caption">{caption}</div>
            {viewing && connections.length === 0 ? (
              <div className="conn-manager-hint">{t("webhelm.no_saved_connections_yet")}</div>
            ) : (
              fields
            )}
          </div>
        </div>
        <div className="modal-buttons">
          <div className="conn-manager-transfer">
            <button
              type="button"
              className="modal-btn cancel"
              data-cmd="export"
              disabled={connections.length === 0}
              onClick={() => setAskingExport(true)}
            >
              {t("conn_manager.export")}
            </button>
            <button
              type="button"
              className="modal-btn cancel"
              data-cmd="import"
              onClick={() => fileInput.current?.click()}
            >
              {t("conn_manager.import")}
            </button>
            <input
              ref={fileInput}
              type="file"
              accept=".json,application/json"
              hidden
              onChange={(e) => {
                const file = e.target.files?.[0];
                // Cleared, so choosing the same file again imports it again.
                e.target.value = "";
                void importFile(file);
              }}
            />
          </div>
          <button type="button" className="modal-btn cancel" data-cmd="cancel" onClick={cancel}>
            {t("account.cancel")}
          </button>
          {viewing && selected !== null && (
            <>
              <button type="button" className="modal-btn cancel" data-cmd="delete" onClick={remove}>
                {t("conn_manager.delete")}
              </button>
              <button
                type="button"
                className="modal-btn confirm"
                data-cmd="edit"
                onClick={() => dispatch({ type: "edit" })}
              >
                {t("conn_manager.edit")}
              </button>
              <button
                type="button"
                className="modal-btn confirm"
                data-cmd="connect"
                onClick={connect}
              >
                {t("webhelm.connect")}
              </button>
            </>
          )}
          {!viewing && (
            <>
              <SaveButtons
                saveOk={saveOk}
                onSave={save}
                connectLabel={`${t("common_forms.save")} & ${t("webhelm.connect")}`}
              />
            </>
          )}
        </div>
      </Modal>
      {askingExport && (
        <PasswordPrompt
          title={t("conn_manager.export_password_title")}
          onAnswer={(answer) => {
            setAskingExport(false);
            props.onExport(exportPassword(answer));
          }}
        />
      )}
    </>
  );
}
