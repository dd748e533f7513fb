// The pieces both connection dialogs are built from: a labelled row, a text input, the protocol
// and authentication pickers and the save buttons. Each dialog keeps its own class prefix and
// field names.
import type { ReactNode } from "react";

import { t } from "../i18n/messages";

/** The class prefix of a dialog's rows: "conn-form" gives conn-form-row and conn-form-label. */
export type RowStyle = "conn-form" | "conn-manager";

export function FieldRow({
  style,
  label,
  children,
}: {
  style: RowStyle;
  label: string;
  children: ReactNode;
}) {
  return (
    <label className={`${style}-row`}>
      <span className={`${style}-label`}>{label}</span>
      {children}
    </label>
  );
}

export interface TextFieldProps {
  name: string;
  value: string | number;
  onChange: (value: string) => void;
  /** Extra classes after modal-input, e.g. the narrow port box. */
  extraClass?: string;
  type?: "password" | "number";
  placeholder?: string;
  disabled?: boolean;
  autoFocus?: boolean;
  autoComplete?: string;
}

export function TextField({ name, value, onChange, extraClass, ...rest }: TextFieldProps) {
  return (
    <input
      className={extraClass ? `modal-input ${extraClass}` : "modal-input"}
      name={name}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      {...rest}
    />
  );
}

export function ProtocolSelect({
  value,
  disabled,
  onChange,
}: {
  value: string;
  disabled: boolean;
  onChange: (protocol: string) => void;
}) {
  return (
    <select
      className="modal-input"
      name="protocol"
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
    >
      <option value="ftp">FTP</option>
      <option value="sftp">SFTP</option>
      <option value="webdav">WebDAV</option>
    </select>
  );
}

/** Password or key: the two dialogs word the choices differently, so each passes its labels. */
export function AuthSelect({
  name,
  value,
  disabled,
  onChange,
  passwordLabel,
  keyLabel,
}: {
  name: string;
  value: string;
  disabled?: boolean;
  onChange: (auth: string) => void;
  passwordLabel: string;
  keyLabel: string;
}) {
  return (
    <select
      className="modal-input"
      name={name}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
    >
      <option value="password">{passwordLabel}</option>
      <option value="key">{keyLabel}</option>
    </select>
  );
}

/** Save, and save then connect: both are off until the form can be saved. */
export function SaveButtons({
  saveOk,
  onSave,
  connectLabel,
}: {
  saveOk: boolean;
  onSave: (connectAfter: boolean) => void;
  connectLabel: string;
}) {
  return (
    <>
      <button
        type="button"
        className="modal-btn confirm"
        data-cmd="save"
        disabled={!saveOk}
        onClick={() => onSave(false)}
      >
        {t("common_forms.save")}
      </button>
      <button
        type="button"
        className="modal-btn confirm"
        data-cmd="save-connect"
        disabled={!saveOk}
        onClick={() => onSave(true)}
      >
        {connectLabel}
      </button>
    </>
  );
}
