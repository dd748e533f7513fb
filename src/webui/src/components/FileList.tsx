// The entries of a panel as a table (list) or a grid (medium, tiles), with an optional ".." row.
// Only the rows in view (plus a margin) are in the page, so a folder of 100,000 entries shows,
// scrolls and selects as fast as a small one; rows and grid items have a fixed height for that.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
} from "react";

import type { ApiFileEntry } from "../api/types";
import { t } from "../i18n/messages";
import { opensAsFolder, type Modifiers, type ViewMode } from "../state/panel";
import { fileTypeIcon } from "./fileTypeIcon";
import { formatSize } from "./format";
import { FileIcon, FolderIcon } from "./icons";
import { visibleWindow } from "./virtualWindow";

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
// Until the browser has laid the list out (and under jsdom, which never does) these stand in.
const kDefaultViewport = { width: 800, height: 800 };
const kDefaultRowHeight = { list: 30, medium: 104, tiles: 52 } as const;
const kGridPadding = 16;
const kGridGap = 12;
// Rows kept above and below the visible ones.
const kMarginRows = 10;

type Cell = { up: true } | { up: false; entry: ApiFileEntry };

function EntryIcon({ name, isDir, size }: { name: string; isDir: boolean; size: number }) {
  if (isDir) return <FolderIcon className="file-icon folder" size={size} />;
  const url = fileTypeIcon(name);
  if (url) return <img className="file-icon" src={url} width={size} height={size} alt="" />;
  return <FileIcon className="file-icon" size={size} />;
}

function modifiersOf(e: MouseEvent): Modifiers {
  return { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey };
}

// Columns of a laid-out CSS grid ("110px 110px 110px" → 3); 1 when unknown.
function gridColumns(el: HTMLElement | null): number {
  if (!el || typeof getComputedStyle !== "function") return 1;
  const template = getComputedStyle(el).gridTemplateColumns;
  if (!template || template === "none") return 1;
  return Math.max(1, template.trim().split(/\s+/).length);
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
  const scroller = useRef<HTMLDivElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(kDefaultViewport);
  const [rowHeight, setRowHeight] = useState<number>(kDefaultRowHeight[viewMode]);
  const [columns, setColumns] = useState(1);
  const selected = useMemo(() => new Set(selectedNames), [selectedNames]);
  const only = selectedNames.length === 1 ? selectedNames[0] : undefined;

  // The ".." row counts as the first cell of the list.
  const cellCount = entries.length + (showUp ? 1 : 0);
  const perRow = viewMode === "list" ? 1 : columns;
  const padding = viewMode === "list" ? 0 : kGridPadding;
  const pitch = viewMode === "list" ? rowHeight : rowHeight + kGridGap;
  const rowCount = Math.ceil(cellCount / perRow);
  const win = visibleWindow({
    scrollTop: Math.max(0, scrollTop - padding),
    viewportHeight: viewport.height,
    rowHeight: pitch,
    rowCount,
    marginRows: kMarginRows,
  });

  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (el.clientHeight > 0) {
      setViewport((v) =>
        v.height === el.clientHeight && v.width === el.clientWidth
          ? v
          : { width: el.clientWidth, height: el.clientHeight },
      );
    }
    const row = el.querySelector<HTMLElement>("[data-row]");
    const h = row?.offsetHeight ?? 0;
    if (h > 0) setRowHeight((cur) => (cur === h ? cur : h));
    if (viewMode !== "list") setColumns(gridColumns(grid.current));
  }, [viewMode]);

  useLayoutEffect(() => {
    setRowHeight(kDefaultRowHeight[viewMode]);
  }, [viewMode]);
  useLayoutEffect(measure);
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  // A new single selection (a click, quick jump) is scrolled into view by its position; only a
  // change of selection moves the list, not a scroll or a resize.
  useEffect(() => {
    const el = scroller.current;
    if (only === undefined || !el) return;
    const at = entries.findIndex((e) => e.name === only);
    if (at < 0) return;
    const row = Math.floor((at + (showUp ? 1 : 0)) / perRow);
    const header = viewMode === "list" ? rowHeight : 0;
    const top = padding + row * pitch;
    const view = el.clientHeight > 0 ? el.clientHeight : viewport.height;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + rowHeight + header > el.scrollTop + view) {
      el.scrollTop = top + rowHeight + header - view;
    }
  }, [only, selectedNames]);

  const open = (entry: ApiFileEntry) => {
    if (opensAsFolder(entry)) onOpenDir(entry.name);
    else onOpenFile(entry);
  };
  const click = (name: string) => (ev: MouseEvent) => {
    // The second click of a double click would toggle the first one's selection off.
    if (ev.detail > 1) return;
    onSelect(name, modifiersOf(ev));
  };
  const onScroll = () => setScrollTop(scroller.current?.scrollTop ?? 0);

  // The cells in view: [first, end) of the ".."-inclusive list.
  const first = win.first * perRow;
  const end = Math.min(cellCount, win.end * perRow);
  const cells: Cell[] = [];
  for (let i = first; i < end; i++) {
    if (showUp && i === 0) cells.push({ up: true });
    else {
      const entry = entries[i - (showUp ? 1 : 0)];
      if (entry) cells.push({ up: false, entry });
    }
  }
  const before = win.first * pitch;
  const after = Math.max(0, (rowCount - win.end) * pitch);

  if (viewMode === "list") {
    return (
      <div className="files-table-wrap" ref={scroller} onScroll={onScroll}>
        <table className="files-table">
          <thead>
            <tr>
              <th>{t("find.hdr_name")}</th>
              <th>{t("webhelm.date_modified")}</th>
              <th className="size-col">{t("find.hdr_size")}</th>
            </tr>
          </thead>
          <tbody>
            {before > 0 && (
              <tr className="spacer-row" aria-hidden>
                <td colSpan={3} style={{ height: before }} />
              </tr>
            )}
            {cells.map((cell) => {
              if (cell.up) {
                return (
                  <tr key=".." className="up-row" data-row onDoubleClick={onUp}>
                    <td className="file-name-cell">
                      <EntryIcon name={kUp} isDir size={18} />
                      <span className="file-name-txt">{kUp}</span>
                    </td>
                    <td>—</td>
                    <td className="size-col" />
                  </tr>
                );
              }
              const e = cell.entry;
              const sel = selected.has(e.name);
              return (
                <tr
                  key={e.name}
                  data-row
                  className={sel ? "selected" : undefined}
                  data-selected={sel ? "true" : undefined}
                  onClick={click(e.name)}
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
            {after > 0 && (
              <tr className="spacer-row" aria-hidden>
                <td colSpan={3} style={{ height: after }} />
              </tr>
            )}
          </tbody>
        </table>
      </div>
    );
  }

  const iconSize = viewMode === "medium" ? 44 : 32;
  return (
    <div className="files-grid-wrap" ref={scroller} onScroll={onScroll}>
      <div
        className={`files-grid ${viewMode}`}
        ref={grid}
        style={{ paddingTop: kGridPadding + before, paddingBottom: kGridPadding + after }}
      >
        {cells.map((cell) => {
          if (cell.up) {
            return (
              <div key=".." className="grid-item up-item" data-row onDoubleClick={onUp}>
                <EntryIcon name={kUp} isDir size={iconSize} />
                <div className="grid-item-text">
                  <span className="grid-item-name">{kUp}</span>
                </div>
              </div>
            );
          }
          const e = cell.entry;
          const sel = selected.has(e.name);
          return (
            <div
              key={e.name}
              data-row
              className={sel ? "grid-item selected" : "grid-item"}
              data-selected={sel ? "true" : undefined}
              title={e.name}
              onClick={click(e.name)}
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
    </div>
  );
}
