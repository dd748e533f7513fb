// The dialog that shows one file of a panel: text (editable and saved back), or a picture,
// video or audio played from the server's byte-range stream.
import { useEffect, useRef, useState } from "react";

import { useApi } from "../api/context";
import type { PanelSide } from "../api/types";
import type { ViewerMode } from "../commands/types";
import { t } from "../i18n/messages";
import { fileNameOf, mediaKind, usesCrlf, withLineEndings, type MediaKind } from "../state/viewer";
import { Modal } from "./Modal";

export interface FileViewerProps {
  side: PanelSide;
  path: string;
  mode: ViewerMode;
  onClose: () => void;
  onSaved: () => void;
  // Told whenever the text becomes modified or clean, so the root can ask before replacing it.
  onModifiedChange?: (modified: boolean) => void;
}

export const kDiscardQuestion = "Discard unsaved changes?";

type Shown =
  | { kind: "loading" }
  | { kind: "binary" }
  | { kind: "error"; message: string }
  | { kind: MediaKind; url: string }
  | { kind: "text"; content: string };

function errorText(err: unknown): string {
  return `Error: ${err instanceof Error ? err.message : String(err)}`;
}

export function FileViewer({
  side,
  path,
  mode,
  onClose,
  onSaved,
  onModifiedChange,
}: FileViewerProps) {
  const api = useApi();
  const [shown, setShown] = useState<Shown>({ kind: "loading" });
  const [editing, setEditing] = useState(mode === "edit");
  const [modified, setModified] = useState(false);
  const [saving, setSaving] = useState(false);
  // A failed save is shown above the text, which stays for another try.
  const [saveError, setSaveError] = useState<string | null>(null);
  const crlf = useRef(false);
  const name = fileNameOf(path);

  // Another file starts clean, editing as its mode says.
  useEffect(() => {
    setEditing(mode === "edit");
    setModified(false);
    setSaveError(null);
  }, [side, path, mode]);

  useEffect(() => {
    let current = true;
    setShown({ kind: "loading" });
    const media = mode === "view" ? mediaKind(name) : undefined;
    const load = async (): Promise<Shown> => {
      if (media) {
        const url = await api.getFileUrl(side, path);
        return url === "" ? { kind: "binary" } : { kind: media, url };
      }
      const file = await api.readFile(side, path);
      if (file.is_binary) return { kind: "binary" };
      crlf.current = usesCrlf(file.content);
      return { kind: "text", content: file.content };
    };
    load()
      .then((s) => {
        if (current) setShown(s);
      })
      .catch((err: unknown) => {
        if (current) setShown({ kind: "error", message: errorText(err) });
      });
    // An answer for a file no longer shown is dropped.
    return () => {
      current = false;
    };
  }, [api, side, path, mode, name]);

  const latest = useRef({ modified, onClose });
  latest.current = { modified, onClose };
  // Every way out of a modified editor asks first.
  const close = () => {
    if (!latest.current.modified || window.confirm(kDiscardQuestion)) latest.current.onClose();
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useEffect(() => {
    onModifiedChange?.(modified);
  }, [modified, onModifiedChange]);
  useEffect(() => () => onModifiedChange?.(false), [onModifiedChange]);
  // Reloading or leaving the page would drop the edit: the browser asks first.
  useEffect(() => {
    if (!modified) return;
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => window.removeEventListener("beforeunload", onBeforeUnload);
  }, [modified]);

  const save = async () => {
    if (shown.kind !== "text") return;
    setSaving(true);
    try {
      await api.writeFile(side, path, withLineEndings(shown.content, crlf.current));
      setModified(false);
      setSaveError(null);
      onSaved();
    } catch (err) {
      setSaveError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  let body;
  switch (shown.kind) {
    case "loading":
      body = <div className="viewer-note">Loading…</div>;
      break;
    case "binary":
      body = (
        <div className="viewer-note">Binary or oversized file — not shown in the text viewer.</div>
      );
      break;
    case "error":
      body = <div className="viewer-error">{shown.message}</div>;
      break;
    case "image":
      body = (
        <div className="viewer-media">
          <img src={shown.url} alt={name} />
        </div>
      );
      break;
    case "video":
      body = (
        <div className="viewer-media">
          <video src={shown.url} controls autoPlay />
        </div>
      );
      break;
    case "audio":
      body = (
        <div className="viewer-audio">
          <audio src={shown.url} controls autoPlay />
        </div>
      );
      break;
    case "text":
      body = (
        <>
          {saveError !== null && <div className="viewer-error">{saveError}</div>}
          <textarea
            className="viewer-text"
            spellCheck={false}
            readOnly={!editing}
            value={shown.content}
            onChange={(e) => {
              setShown({ kind: "text", content: e.target.value });
              setModified(true);
            }}
          />
        </>
      );
      break;
  }

  return (
    <Modal onDismiss={close} cardClass="viewer-card">
      <div className="modal-title viewer-title">
        <span className="viewer-badge">{editing ? "Edit" : "View"}</span>
        <span className="viewer-name">
          {name}
          {modified ? " •" : ""}
        </span>
        <span className="viewer-path">{path}</span>
      </div>
      {body}
      <div className="modal-buttons">
        <button type="button" className="modal-btn cancel" onClick={close}>
          {t("editor.close")}
        </button>
        {shown.kind === "text" && !editing && (
          <button type="button" className="modal-btn confirm" onClick={() => setEditing(true)}>
            {t("conn_manager.edit_btn")}
          </button>
        )}
        {shown.kind === "text" && editing && (
          <button
            type="button"
            className="modal-btn confirm"
            data-cmd="save"
            disabled={saving || !modified}
            onClick={() => void save()}
          >
            {saving ? "Saving…" : "Save"}
          </button>
        )}
      </div>
    </Modal>
  );
}
