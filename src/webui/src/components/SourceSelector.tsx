// The page a panel shows instead of its list while it is choosing a source: local drives, saved
// connections, favourites, and the form to add or edit a connection.
import { useState, type MouseEvent } from "react";

import type { ApiConnection, ApiDrive } from "../api/types";
import { t } from "../i18n/messages";
import { ConnectionForm } from "./ConnectionForm";
import { DriveIcon, PlusIcon, StarFilledIcon, StarIcon } from "./icons";

export interface SourceSelectorProps {
  drives: readonly ApiDrive[];
  connections: readonly ApiConnection[];
  favoritesOnly: boolean;
  onActivate: (key: string) => void;
  onToggleFavorite: (key: string) => void;
  onSetFavoritesOnly: (value: boolean) => void;
  onSaveConnection: (connection: ApiConnection, connectAfter: boolean) => void;
  onDeleteConnection: (name: string) => void;
}

type FormTarget =
  | { kind: "closed" }
  | { kind: "new"; n: number }
  | { kind: "edit"; n: number; connection: ApiConnection };

const stop = (fn: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  fn();
};

export function SourceSelector(props: SourceSelectorProps) {
  const [target, setTarget] = useState<FormTarget>({ kind: "closed" });
  const [armed, setArmed] = useState<string | null>(null);
  // Each opening gets a fresh form, so a form for another connection starts from its values.
  const [opened, setOpened] = useState(0);
  const open = (next: { kind: "new" } | { kind: "edit"; connection: ApiConnection }) => {
    setOpened(opened + 1);
    setTarget({ ...next, n: opened + 1 });
  };

  const shown = props.favoritesOnly ? props.drives.filter((d) => d.is_favorite) : props.drives;
  const local = shown.filter((d) => d.kind !== "net");
  const net = shown.filter((d) => d.kind === "net");

  const row = (d: ApiDrive, isNet: boolean) => {
    const saved = isNet ? props.connections.find((c) => c.name === d.name) : undefined;
    const isArmed = isNet && armed === d.name;
    return (
      <div
        key={d.key}
        className={d.is_online ? "drive-row" : "drive-row offline"}
        title={d.subtitle}
        onClick={() => {
          if (d.is_online) props.onActivate(d.key);
        }}
      >
        <span className="drive-icon">
          <DriveIcon icon={d.icon} size={24} />
        </span>
        <span className="drive-text">
          <span className="drive-name">{d.name}</span>
          <span className="drive-path">{d.subtitle}</span>
        </span>
        {saved && (
          <button
            type="button"
            className="drive-favorite-btn"
            data-cmd="edit"
            title={t("webhelm.edit_connection")}
            onClick={stop(() => open({ kind: "edit", connection: saved }))}
          >
            ✎
          </button>
        )}
        {isNet && (
          <button
            type="button"
            className={isArmed ? "drive-favorite-btn armed" : "drive-favorite-btn"}
            data-cmd="delete"
            title={isArmed ? "Click again to delete" : "Delete connection"}
            onClick={stop(() => {
              if (isArmed) {
                setArmed(null);
                props.onDeleteConnection(d.name);
              } else {
                setArmed(d.name);
              }
            })}
            onMouseLeave={() => {
              if (isArmed) setArmed(null);
            }}
          >
            {isArmed ? "✓?" : "✕"}
          </button>
        )}
        <button
          type="button"
          className={d.is_favorite ? "drive-favorite-btn favorite" : "drive-favorite-btn"}
          data-cmd="favorite"
          title={d.is_favorite ? "Remove from favorites" : "Add to favorites"}
          onClick={stop(() => props.onToggleFavorite(d.key))}
        >
          {d.is_favorite ? <StarFilledIcon size={14} /> : <StarIcon size={14} />}
        </button>
        {d.is_online && <span className="drive-arrow">›</span>}
      </div>
    );
  };

  return (
    <div className="select-source-container">
      <div className="select-source-title">{t("selector.title")}</div>
      {local.length > 0 && (
        <div className="select-source-section" data-section="local">
          <div className="drives-list-box">{local.map((d) => row(d, false))}</div>
        </div>
      )}
      <div className="select-source-section" data-section="net">
        <div className="select-source-heading">
          <span>Connections</span>
          <button
            type="button"
            className="modal-btn confirm"
            title={t("webhelm.save_a_new_ftp_sftp_webdav_connection")}
            onClick={() => open({ kind: "new" })}
          >
            <PlusIcon size={12} className="btn-icon" /> Add connection
          </button>
        </div>
        <div className="drives-list-box">
          {net.length > 0 ? (
            net.map((d) => row(d, true))
          ) : (
            <div className="select-source-hint">{t("webhelm.no_saved_connections_yet")}</div>
          )}
        </div>
      </div>
      {shown.length === 0 && (
        <div className="select-source-hint" data-hint="none">
          {props.favoritesOnly ? "No favorite sources — add some with ★" : "No sources available"}
        </div>
      )}
      <label className="select-source-option">
        <input
          type="checkbox"
          checked={props.favoritesOnly}
          onChange={(e) => props.onSetFavoritesOnly(e.target.checked)}
        />
        {t("webhelm.show_only_favorite_drives_on_the_toolbar")}
      </label>
      {target.kind !== "closed" && (
        <ConnectionForm
          key={target.n}
          initial={target.kind === "edit" ? target.connection : undefined}
          onCancel={() => setTarget({ kind: "closed" })}
          onSave={(connection, connectAfter) => {
            setTarget({ kind: "closed" });
            props.onSaveConnection(connection, connectAfter);
          }}
        />
      )}
    </div>
  );
}
