// The entries of a panel as a table (list) or a grid (medium, tiles), with an optional ".." row.
import { useEffect, useRef, type MouseEvent } from "react";

import type { ApiFileEntry } from "../api/types";
import { t } from "../i18n/messages";
import { opensAsFolder, type Modifiers, type ViewMode } from "../state/panel";
import { fileTypeIcon } from "./fileTypeIcon";
import { formatSize } from "./format";
import { FileIcon, FolderIcon } from "./icons";

export interface FileListProps {
  entries: readonly ApiFileEntry[];
  viewMode: ViewMode;
  selectedNames: readonly string[];
  showUp: boolean;
  onSelect: (name: string, modifiers: Modifiers) => void;
  onOpenDir: (name: string) => void;
  onOpenFile: (entry: ApiFileEntry) => void;
  onUp: () => void;
}

const kUp = "..";

function EntryIcon({ name, isDir, size }: { name: string; isDir: boolean; size: number }) {
  if (isDir) return <FolderIcon className="file-icon folder" size={size} />;
  const url = fileTypeIcon(name);
  if (url) return <img className="file-icon" src={url} width={size} height={size} alt="" />;
  return <FileIcon className="file-icon" size={size} />;
}

function modifiersOf(e: MouseEvent): Modifiers {
  return { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey };
}

export function FileList({
  entries,
  viewMode,
  selectedNames,
  showUp,
  onSelect,
  onOpenDir,
  onOpenFile,
  onUp,
}: FileListProps) {
  const container = useRef<HTMLDivElement>(null);
  const only = selectedNames.length === 1 ? selectedNames[0] : undefined;

  useEffect(() => {
    if (only === undefined || !container.current) return;
    const el = container.current.querySelector<HTMLElement>("[data-selected='true']");
    el?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [only, selectedNames]);

  const open = (entry: ApiFileEntry) => {
    if (opensAsFolder(entry)) onOpenDir(entry.name);
    else onOpenFile(entry);
  };
  const isSelected = (name: string) => selectedNames.includes(name);

  if (viewMode === "list") {
    return (
      <div className="files-table-wrap" ref={container}>
        <table className="files-table">
          <thead>
            <tr>
              <th>{t("find.hdr_name")}</th>
              <th>{t("webhelm.date_modified")}</th>
              <th className="size-col">{t("find.hdr_size")}</th>
            </tr>
          </thead>
          <tbody>
            {showUp && (
              <tr className="up-row" onDoubleClick={onUp}>
                <td className="file-name-cell">
                  <EntryIcon name={kUp} isDir size={18} />
                  <span className="file-name-txt">{kUp}</span>
                </td>
                <td>—</td>
                <td className="size-col" />
              </tr>
            )}
            {entries.map((e) => {
              const sel = isSelected(e.name);
              return (
                <tr
                  key={e.name}
                  className={sel ? "selected" : undefined}
                  data-selected={sel ? "true" : undefined}
                  onClick={(ev) => onSelect(e.name, modifiersOf(ev))}
                  onDoubleClick={() => open(e)}
                >
                  <td className="file-name-cell" title={e.name}>
                    <EntryIcon name={e.name} isDir={e.is_dir} size={18} />
                    <span className="file-name-txt">{e.name}</span>
                  </td>
                  <td>{e.modified ?? "—"}</td>
                  <td className="size-col">{e.is_dir ? "" : formatSize(e.size)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );
  }

  const iconSize = viewMode === "medium" ? 44 : 32;
  return (
    <div className={`files-grid ${viewMode}`} ref={container}>
      {showUp && (
        <div className="grid-item up-item" onDoubleClick={onUp}>
          <EntryIcon name={kUp} isDir size={iconSize} />
          <div className="grid-item-text">
            <span className="grid-item-name">{kUp}</span>
          </div>
        </div>
      )}
      {entries.map((e) => {
        const sel = isSelected(e.name);
        return (
          <div
            key={e.name}
            className={sel ? "grid-item selected" : "grid-item"}
            data-selected={sel ? "true" : undefined}
            title={e.name}
            onClick={(ev) => onSelect(e.name, modifiersOf(ev))}
            onDoubleClick={() => open(e)}
          >
            <EntryIcon name={e.name} isDir={e.is_dir} size={iconSize} />
            <div className="grid-item-text">
              <span className="grid-item-name">{e.name}</span>
              {viewMode === "tiles" && (
                <span className="grid-item-meta">
                  {e.is_dir ? "Folder" : e.size === null ? "0 KB" : formatSize(e.size)}
                </span>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}
