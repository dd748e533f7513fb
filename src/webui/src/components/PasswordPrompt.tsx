// A modal question for a password: one hidden field, OK and Cancel.
import { useState } from "react";

import { t } from "../i18n/messages";
import { Modal } from "./Modal";

export interface PasswordPromptProps {
  title: string;
  onAnswer: (password: string | null) => void;
}

export function PasswordPrompt({ title, onAnswer }: PasswordPromptProps) {
  const [value, setValue] = useState("");
  return (
    <Modal onDismiss={() => onAnswer(null)} overlayClass="prompt-overlay">
      <div className="modal-title">{title}</div>
      <input
        className="modal-input"
        type="password"
        autoFocus
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") onAnswer(value);
          if (e.key === "Escape") onAnswer(null);
        }}
      />
      <div className="modal-buttons">
        <button type="button" className="modal-btn cancel" onClick={() => onAnswer(null)}>
          {t("account.cancel")}
        </button>
        <button type="button" className="modal-btn confirm" onClick={() => onAnswer(value)}>
          OK
        </button>
      </div>
    </Modal>
  );
}
