// The root's dialogs: create folder, rename, delete, help, settings and quit, each over the
// whole window; a click outside the card closes it like its cancel button.
import type { ReactNode } from "react";

import type { Dialog } from "../commands/types";
import { t } from "../i18n/messages";
import { Modal } from "./Modal";

export interface AppDialogProps {
  dialog: Dialog;
  onChange: (value: string) => void;
  onClose: () => void;
  onCreateFolder: () => void;
  onRename: () => void;
  onDelete: () => void;
}

const kShortcuts: readonly [string, string][] = [
  ["Select File / Folder", "Left Click"],
  ["Navigate / Open", "Double Click"],
  ["Switch active panel", "TAB"],
  ["Rename selected item", "F2"],
  ["Copy / Move to other panel", "F5 / F6"],
  ["Create new folder", "F7"],
  ["Delete selected item", "F8 / Delete"],
  ["Toggle terminal", "F9"],
];

function Frame({
  title,
  onClose,
  children,
  buttons,
}: {
  title: string;
  onClose: () => void;
  children?: ReactNode;
  buttons: ReactNode;
}) {
  return (
    <Modal onDismiss={onClose}>
      <div className="modal-title">{title}</div>
      {children}
      <div className="modal-buttons">{buttons}</div>
    </Modal>
  );
}

export function AppDialog({
  dialog,
  onChange,
  onClose,
  onCreateFolder,
  onRename,
  onDelete,
}: AppDialogProps) {
  const cancel = (
    <button type="button" className="modal-btn cancel" onClick={onClose}>
      {t("account.cancel")}
    </button>
  );
  // The one button of a dialog that only tells something.
  const closeWith = (label: string) => (
    <button type="button" className="modal-btn confirm" onClick={onClose}>
      {label}
    </button>
  );
  switch (dialog.type) {
    case "new-folder":
    case "rename": {
      const isNew = dialog.type === "new-folder";
      const submit = isNew ? onCreateFolder : onRename;
      return (
        <Frame
          title={t(isNew ? "fm.create_dir_title" : "fm.rename_title")}
          onClose={onClose}
          buttons={
            <>
              {cancel}
              <button type="button" className="modal-btn confirm" onClick={submit}>
                {t(isNew ? "fm.create_btn" : "fm.context.rename")}
              </button>
            </>
          }
        >
          <input
            className="modal-input"
            autoFocus
            placeholder={t(isNew ? "webhelm.folder_name" : "webhelm.new_name")}
            value={dialog.value}
            onChange={(e) => onChange(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") submit();
            }}
          />
        </Frame>
      );
    }
    case "delete":
      return (
        <Frame
          title={t("webhelm.delete_item")}
          onClose={onClose}
          buttons={
            <>
              {cancel}
              <button type="button" className="modal-btn danger" onClick={onDelete}>
                {t("common_forms.delete")}
              </button>
            </>
          }
        >
          <p className="modal-text">
            {t("webhelm.permanently_delete")} <b>{dialog.value}</b>? This action cannot be undone.
          </p>
        </Frame>
      );
    case "help":
      return (
        <Frame
          title={t("help.keyboard_shortcuts")}
          onClose={onClose}
          buttons={closeWith(t("webhelm.got_it"))}
        >
          <table className="shortcut-table">
            <tbody>
              {kShortcuts.map(([what, keys]) => (
                <tr key={what}>
                  <td>{what}</td>
                  <td>
                    <kbd>{keys}</kbd>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Frame>
      );
    case "settings":
      return (
        <Frame
          title={t("webhelm.ombrel_web_config")}
          onClose={onClose}
          buttons={closeWith(t("editor.close"))}
        >
          <p className="modal-text">
            Ombrel is a file manager server on this computer: this page shows its two panels and
            drives them over HTTP and a WebSocket.
          </p>
        </Frame>
      );
    case "quit":
      return (
        <Frame
          title={t("webhelm.disconnect_session")}
          onClose={onClose}
          buttons={closeWith(t("webhelm.stay"))}
        >
          <p className="modal-text">{t("webhelm.close_this_web_control_session")}</p>
        </Frame>
      );
    default:
      return null;
  }
}
