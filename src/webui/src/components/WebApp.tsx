// The application root: the window with its header, the two panels, the function-key bar, the
// dialogs and the viewer. It holds what both panels share, runs the commands on a panel's
// selection and hands the server's events to the panels.
import { useCallback, useEffect, useRef, useState } from "react";

import { useApi } from "../api/context";
import type { ApiConnection, ApiDrive, PanelSide } from "../api/types";
import { kFunctionKeys } from "../commands/index";
import { handleKey } from "../commands/keyboard";
import type { Command, CommandContext, Dialog, ViewerMode } from "../commands/types";
import { t } from "../i18n/messages";
import { AppDialog } from "./AppDialog";
import { ConnectionsManager } from "./ConnectionsManager";
import { exportConnections, importConnections } from "./connectionTransfer";
import { FileViewer, kDiscardQuestion } from "./FileViewer";
import { ConnectionsIcon, LogoIcon, MoonIcon, SettingsIcon, StatusIcon, SunIcon } from "./icons";
import { PanelView, type PanelHandle } from "./PanelView";
import { PasswordPrompt } from "./PasswordPrompt";

export type Theme = "light" | "dark";

// The page's query parameter theme=light starts the light theme; anything else is dark.
export function initialTheme(search: string): Theme {
  return new URLSearchParams(search).get("theme") === "light" ? "light" : "dark";
}

export interface WebAppProps {
  captureKeys?: boolean;
  embedded?: boolean;
}

export interface ViewerTarget {
  side: PanelSide;
  path: string;
  mode: ViewerMode;
}

const kSides: readonly PanelSide[] = ["left", "right"];
const kNoDialog: Dialog = { type: "none", value: "", side: "left" };
const ignore = () => {};
const otherOf = (side: PanelSide): PanelSide => (side === "left" ? "right" : "left");

export function WebApp({ captureKeys = true, embedded = false }: WebAppProps) {
  const api = useApi();
  const [theme, setTheme] = useState<Theme>(() => initialTheme(window.location.search));
  const [activeSide, setActiveSide] = useState<PanelSide>("left");
  const [drives, setDrives] = useState<ApiDrive[]>([]);
  const [connections, setConnections] = useState<ApiConnection[]>([]);
  const [dialog, setDialog] = useState<Dialog>(kNoDialog);
  const [viewer, setViewer] = useState<ViewerTarget | null>(null);
  const [favoritesOnly, setFavoritesOnlyFlag] = useState(false);
  const [terminalOpen, setTerminalOpen] = useState<Record<PanelSide, boolean>>({
    left: false,
    right: false,
  });
  const [expandedSide, setExpandedSide] = useState<PanelSide | null>(null);
  const [prompt, setPrompt] = useState<{
    title: string;
    answer: (p: string | null) => void;
  } | null>(null);
  const handles = useRef<Record<PanelSide, PanelHandle | null>>({ left: null, right: null });
  // For each route side, the panel its last file command was started from: a copy or move
  // goes to the other panel's route, yet its failure belongs where the user acted.
  const actedFrom = useRef<Record<PanelSide, PanelSide>>({ left: "left", right: "right" });
  const startFileCommand = (from: PanelSide, route: PanelSide) => {
    actedFrom.current[route] = from;
    handles.current[from]?.beginCommand();
  };
  // Stable, so the panels' handles are not dropped and set again at every render.
  const handleRefs = useRef({
    left: (h: PanelHandle | null) => {
      handles.current.left = h;
    },
    right: (h: PanelHandle | null) => {
      handles.current.right = h;
    },
  });

  // ---- shared lists ----
  const reloadSources = useCallback(() => {
    api
      .getDrives()
      .then(setDrives)
      .catch(() => setDrives([]));
    api
      .getConnections()
      .then(setConnections)
      .catch(() => setConnections([]));
  }, [api]);

  const toggleFavorite = (key: string) => {
    api.toggleFavorite(key).then(reloadSources).catch(ignore);
  };
  const setFavoritesOnly = (value: boolean) => {
    setFavoritesOnlyFlag(value);
    api.setFavoritesOnly(value).then(reloadSources).catch(ignore);
  };
  const connect = (side: PanelSide, connection: ApiConnection) => {
    const panel = handles.current[side];
    if (panel) panel.run(() => api.connectTo(side, connection));
    else api.connectTo(side, connection).catch(ignore);
  };
  // A failed save or connect shows its text in the footer of the panel it was meant for.
  const saveConnection = async (
    side: PanelSide,
    connection: ApiConnection,
    connectAfter: boolean,
  ) => {
    try {
      await api.saveConnection(connection);
    } catch (err) {
      handles.current[side]?.showError(err);
      return;
    }
    reloadSources();
    if (connectAfter) connect(side, connection);
  };
  // A failed delete (another page deleted it first) says why; the lists are read again either
  // way, so the page shows what the server holds.
  const deleteConnection = (side: PanelSide, name: string) => {
    handles.current[side]?.beginCommand();
    api
      .deleteConnection(name)
      .catch((err: unknown) => handles.current[side]?.showFailure(err))
      .finally(reloadSources);
  };
  const askPassword = (title: string) =>
    new Promise<string | null>((resolve) =>
      setPrompt({
        title,
        answer: (p) => {
          setPrompt(null);
          resolve(p);
        },
      }),
    );
  const transfer = {
    export: (password?: string) => exportConnections(api, password).catch(ignore),
    import: (data: string, password?: string) =>
      importConnections(
        { api, askPassword, alert: (m) => window.alert(m), reloadSources },
        data,
        password,
      ),
  };

  // ---- terminals ----
  const toggleTerminal = useCallback((side: PanelSide) => {
    setTerminalOpen((open) => ({ ...open, [side]: !open[side] }));
    setExpandedSide((cur) => (cur === side ? null : cur));
  }, []);
  const toggleExpand = (side: PanelSide) => {
    const expanded = expandedSide !== side;
    api.setTerminalExpanded(side, expanded).catch(ignore);
    setExpandedSide(expanded ? side : null);
  };

  // ---- the viewer: a modified editor is never replaced or closed without asking ----
  const viewerModified = useRef(false);
  const onViewerModified = useCallback((modified: boolean) => {
    viewerModified.current = modified;
  }, []);
  const mayLeaveViewer = () => !viewerModified.current || window.confirm(kDiscardQuestion);
  const latestViewer = useRef(mayLeaveViewer);
  latestViewer.current = mayLeaveViewer;

  // ---- mount: lists, favourites-only, events ----
  useEffect(() => {
    reloadSources();
    api
      .getFavoritesOnly()
      .then((v) => setFavoritesOnlyFlag(v))
      .catch(ignore);
    return api.subscribe({
      onPanelUpdated: (side, state) => handles.current[side]?.applyState(state),
      onTerminalState: (side, open) => {
        setTerminalOpen((cur) => ({ ...cur, [side]: open }));
        if (!open) setExpandedSide((cur) => (cur === side ? null : cur));
      },
      onTerminalExpanded: (side, expanded) => setExpandedSide(expanded ? side : null),
      onOpenViewer: (side, path, mode) => {
        if (!latestViewer.current()) return;
        setViewer({ side, path, mode: mode === "edit" ? "edit" : "view" });
      },
      onViewMode: (side, mode) => handles.current[side]?.applyViewMode(mode),
      onOperationFailed: (side, message) =>
        handles.current[actedFrom.current[side]]?.showFailure(message),
      onCloseViewer: () => {
        if (!latestViewer.current()) return;
        // Cleared now, not when the viewer's own clean-up runs later: an event that comes
        // meanwhile must not ask about text that is already gone.
        viewerModified.current = false;
        setViewer(null);
      },
      // Events were missed while the socket was away: read everything again.
      onReconnect: () => {
        for (const side of kSides) void handles.current[side]?.reload();
        reloadSources();
      },
      onConnectionsDialog: (open) =>
        setDialog((cur) => {
          if (open) return { type: "connections", value: "", side: cur.side };
          return cur.type === "connections" ? kNoDialog : cur;
        }),
    });
  }, [api, reloadSources]);

  // ---- commands ----
  const contextFor = (side: PanelSide): CommandContext => ({
    api,
    side,
    otherSide: otherOf(side),
    active: handles.current[side],
    other: handles.current[otherOf(side)],
    alert: (m) => window.alert(m),
    openDialog: setDialog,
    startFileCommand: (route) => startFileCommand(side, route),
    openViewer: (s, path, mode) => setViewer({ side: s, path, mode }),
    toggleTerminal,
    setActiveSide,
  });
  const runCommand = (command: Command, side: PanelSide) => {
    const state = { activeShowsSelector: handles.current[side]?.showingSelector() ?? false };
    if (command.enabled(state)) command.run(contextFor(side));
  };

  // The key handler reads the latest values through a ref: it is installed once.
  const latest = useRef({ activeSide, dialog, viewer, prompt, contextFor });
  latest.current = { activeSide, dialog, viewer, prompt, contextFor };
  useEffect(() => {
    if (!captureKeys) return;
    const onKey = (e: KeyboardEvent) => {
      const cur = latest.current;
      const blocked =
        cur.dialog.type !== "none" ||
        cur.viewer !== null ||
        cur.prompt !== null ||
        document.querySelector(".modal-overlay") !== null;
      handleKey(e, {
        blocked,
        focused: document.activeElement,
        state: {
          activeShowsSelector: handles.current[cur.activeSide]?.showingSelector() ?? false,
        },
        ctx: cur.contextFor(cur.activeSide),
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [captureKeys]);

  // ---- the dialogs' actions, on the panel the dialog was opened for ----
  const closeDialog = () => setDialog(kNoDialog);
  // They work on the entries the dialog was opened for, whatever states arrived meanwhile.
  const afterFileCommand = async (side: PanelSide, request: () => Promise<void>) => {
    startFileCommand(side, side);
    try {
      await request();
      await handles.current[side]?.reload();
    } catch (err) {
      handles.current[side]?.showError(err);
    }
  };
  const createFolder = async () => {
    const name = dialog.value.trim();
    if (name === "") return;
    const side = dialog.side;
    closeDialog();
    await afterFileCommand(side, () => api.mkdir(side, name));
  };
  const rename = async () => {
    const side = dialog.side;
    const newName = dialog.value.trim();
    const oldPath = dialog.paths?.[0];
    if (newName === "" || oldPath === undefined) return;
    closeDialog();
    await afterFileCommand(side, () => api.renameEntry(side, oldPath, newName));
  };
  const remove = async () => {
    const side = dialog.side;
    const paths = [...(dialog.paths ?? [])];
    if (paths.length === 0) return;
    closeDialog();
    await afterFileCommand(side, () => api.deleteEntries(side, paths));
  };
  const openConnections = () => {
    reloadSources();
    setDialog({ type: "connections", value: "", side: activeSide });
    api.setConnectionsDialog(true).catch(ignore);
  };
  const closeConnections = () => {
    closeDialog();
    api.setConnectionsDialog(false).catch(ignore);
  };
  // The viewer itself asked about unsaved text before calling this.
  const closeViewer = () => {
    viewerModified.current = false;
    setViewer(null);
    api.closeViewerWindows().catch(ignore);
  };

  const byId = (id: string) => kFunctionKeys.find((c) => c.id === id);
  // A panel's own buttons make it active, then open the dialog for it.
  const panelCommand = (side: PanelSide, id: string) => () => {
    setActiveSide(side);
    const command = byId(id);
    if (command) runCommand(command, side);
  };

  const windowClass = [
    "app-window",
    theme === "light" ? "light-theme" : "",
    embedded ? "embedded" : "",
  ]
    .filter(Boolean)
    .join(" ");

  return (
    <div className={windowClass}>
      <header className="window-header">
        <div className="header-left">
          <span className="window-logo" role="img" aria-label={t("webhelm.logo")}>
            <LogoIcon size={18} />
          </span>
          <button
            type="button"
            className="window-icon-btn"
            title={t("settings_title")}
            onClick={() => setDialog({ type: "settings", value: "", side: activeSide })}
          >
            <SettingsIcon size={18} />
          </button>
          <span className="status-mark">
            <StatusIcon size={10} />
          </span>
        </div>
        <div className="header-title">Ombrel - Dual-Pane File Manager</div>
        <div className="header-right">
          <button
            type="button"
            className="window-icon-btn theme-toggle-btn"
            title={`Switch to ${theme === "dark" ? "Light" : "Dark"} Theme`}
            onClick={() => setTheme((th) => (th === "dark" ? "light" : "dark"))}
          >
            {theme === "dark" ? <SunIcon size={18} /> : <MoonIcon size={18} />}
          </button>
          <button
            type="button"
            className="connections-badge"
            title={t("selector.btn_connections")}
            onClick={openConnections}
          >
            <ConnectionsIcon size={14} />
            <span>
              {t("webhelm.connections")} ({connections.length})
            </span>
          </button>
          <div className="window-controls">
            <span className="control-dot minimize" title={t("webhelm.minimize")} />
            <span className="control-dot maximize" title={t("webhelm.maximize")} />
            <span
              className="control-dot close"
              title={t("editor.close")}
              onClick={() => setDialog({ type: "quit", value: "", side: activeSide })}
            />
          </div>
        </div>
      </header>

      <div className="panels-container">
        {kSides.map((side) => (
          <PanelView
            key={side}
            side={side}
            active={side === activeSide}
            drives={drives}
            connections={connections}
            favoritesOnly={favoritesOnly}
            terminalOpen={terminalOpen[side]}
            terminalExpanded={expandedSide === side}
            ref={handleRefs.current[side]}
            onActivate={() => setActiveSide(side)}
            onNewFolder={panelCommand(side, "new-folder")}
            onRename={panelCommand(side, "rename")}
            onDelete={panelCommand(side, "delete")}
            onToggleFavorite={toggleFavorite}
            onSetFavoritesOnly={setFavoritesOnly}
            onSaveConnection={(c, after) => void saveConnection(side, c, after)}
            onDeleteConnection={(name) => deleteConnection(side, name)}
            onOpenFile={(path) => setViewer({ side, path, mode: "view" })}
            onToggleTerminalExpand={() => toggleExpand(side)}
            onCloseTerminal={() => toggleTerminal(side)}
          />
        ))}
      </div>

      <div className="bottom-fkey-bar">
        {kFunctionKeys.map((command) => (
          <button
            key={command.id}
            type="button"
            className="fkey-btn"
            data-cmd={command.id}
            onClick={() => runCommand(command, activeSide)}
          >
            <span className="fkey-btn-num">{command.fkey?.number}</span>
            {t(command.fkey?.label ?? "")}
          </button>
        ))}
      </div>

      {dialog.type === "connections" ? (
        <ConnectionsManager
          connections={connections}
          onClose={closeConnections}
          onSave={(c, after) => void saveConnection(activeSide, c, after)}
          onConnect={(c) => connect(activeSide, c)}
          onDelete={(name) => deleteConnection(activeSide, name)}
          onExport={transfer.export}
          onImport={transfer.import}
        />
      ) : (
        <AppDialog
          dialog={dialog}
          onChange={(value) => setDialog((d) => ({ ...d, value }))}
          onClose={closeDialog}
          onCreateFolder={() => void createFolder()}
          onRename={() => void rename()}
          onDelete={() => void remove()}
        />
      )}

      {viewer && (
        <FileViewer
          side={viewer.side}
          path={viewer.path}
          mode={viewer.mode}
          onClose={closeViewer}
          onSaved={() => void handles.current[viewer.side]?.reload()}
          onModifiedChange={onViewerModified}
        />
      )}

      {prompt && <PasswordPrompt title={prompt.title} onAnswer={prompt.answer} />}
    </div>
  );
}
