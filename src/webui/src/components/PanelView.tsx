// One file panel: tab strip, toolbar, the list or the source selector page, the footer and the
// terminal pane. It shows only what the server's state says and redraws from each new state.
import {
  useCallback,
  useEffect,
  useImperativeHandle,
  useReducer,
  useRef,
  useState,
  type DragEvent,
  type MouseEvent,
  type ReactNode,
  type Ref,
} from "react";

import { useApi } from "../api/context";
import type { ApiConnection, ApiDrive, ApiFileEntry, ApiPanelState, PanelSide } from "../api/types";
import { uploadDroppedFiles } from "../api/upload";
import { t } from "../i18n/messages";
import {
  clickSelection,
  currentItem,
  currentSource,
  entryByName,
  footerLine,
  initialPanelState,
  panelReducer,
  quickJumpTarget,
  selectedPaths,
  viewModeAfterState,
  viewModeFromServer,
  viewModeToServer,
  type Modifiers,
  type ViewMode,
} from "../state/panel";
import { Breadcrumbs } from "./Breadcrumbs";
import { FileList } from "./FileList";
import {
  BackIcon,
  CollapseIcon,
  ExpandIcon,
  ForwardIcon,
  GridViewIcon,
  ListViewIcon,
  NewFolderIcon,
  ProcessesIcon,
  RefreshIcon,
  RenameIcon,
  TerminalIcon,
  TilesViewIcon,
  TrashIcon,
  UpIcon,
} from "./icons";
import { OperationsPopover } from "./OperationsPopover";
import { PanelTabs } from "./PanelTabs";
import { SourceSelector } from "./SourceSelector";
import { TerminalPane } from "./TerminalPane";

// A toolbar icon button, named by its data-cmd.
function NavButton({
  cmd,
  title,
  active = false,
  disabled,
  onClick,
  children,
}: {
  cmd: string;
  title: string;
  active?: boolean;
  disabled?: boolean;
  onClick: (e: MouseEvent) => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={active ? "nav-btn active" : "nav-btn"}
      data-cmd={cmd}
      title={title}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

// What the root may ask of a panel.
export interface PanelHandle {
  reload: () => Promise<void>;
  // Runs a panel or connection command: "Loading…" until its state arrives; a failure shows
  // its text in the footer.
  run: (request: () => Promise<void>) => void;
  // Shows a failed command's text in the footer.
  showError: (err: unknown) => void;
  // A file command started from this panel: what the footer says of the last one goes.
  beginCommand: () => void;
  // Shows the text of a file command that failed after its ok answer (or the failure itself),
  // until the next command.
  showFailure: (failure: unknown) => void;
  applyState: (state: ApiPanelState) => void;
  applyViewMode: (mode: string) => void;
  selectedName: () => string | undefined;
  selectedPath: () => string | undefined;
  selectedIsDir: () => boolean;
  selectedPaths: () => string[];
  quickJump: (character: string) => boolean;
  currentPath: () => string;
  showingSelector: () => boolean;
}

export interface PanelViewProps {
  side: PanelSide;
  active: boolean;
  drives: readonly ApiDrive[];
  connections: readonly ApiConnection[];
  favoritesOnly: boolean;
  terminalOpen: boolean;
  terminalExpanded: boolean;
  onActivate: () => void;
  onNewFolder: () => void;
  onRename: () => void;
  onDelete: () => void;
  onToggleFavorite: (key: string) => void;
  onSetFavoritesOnly: (value: boolean) => void;
  onSaveConnection: (connection: ApiConnection, connectAfter: boolean) => void;
  onDeleteConnection: (name: string) => void;
  onOpenFile: (path: string) => void;
  onToggleTerminalExpand: () => void;
  onCloseTerminal: () => void;
  ref?: Ref<PanelHandle>;
}

const ignore = () => {};
// A command answered ok without sending a state (a tab command, a listing dropped because the
// panel moved on) is followed by a reload after this long, so nothing stays on "Loading…".
const kStateGraceMs = 300;

const stop = (fn: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  fn();
};

function errorText(err: unknown): string {
  return `Error: ${err instanceof Error ? err.message : String(err)}`;
}

function hasFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes("Files");
}

export function PanelView(props: PanelViewProps) {
  const { side } = props;
  const api = useApi();
  const [state, dispatch] = useReducer(panelReducer, initialPanelState);
  const [selection, setSelectionState] = useState<string[]>([]);
  const [viewMode, setViewMode] = useState<ViewMode>("list");
  const [menuOpen, setMenuOpen] = useState(false);
  const [procOpen, setProcOpen] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const tabsWrap = useRef<HTMLDivElement>(null);
  const procWrap = useRef<HTMLDivElement>(null);

  // The handle is read between renders (key presses, events), so it reads the latest values.
  const latest = useRef({ state, selection, updates: 0, reportedMode: null as string | null });
  latest.current.state = state;
  const setSelection = useCallback((next: string[]) => {
    latest.current.selection = next;
    setSelectionState(next);
  }, []);

  const applyState = useCallback(
    (s: ApiPanelState) => {
      latest.current.updates += 1;
      dispatch({ type: "loaded", state: s });
      setViewMode((cur) => {
        const next = viewModeAfterState(cur, latest.current.reportedMode, s.view_mode);
        latest.current.reportedMode = next.reported;
        return next.mode;
      });
      setSelection([]);
    },
    [setSelection],
  );

  const reload = useCallback(async () => {
    dispatch({ type: "loading" });
    try {
      applyState(await api.fetchState(side));
    } catch (err) {
      dispatch({ type: "error", message: errorText(err) });
    }
  }, [api, side, applyState]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const showError = useCallback((err: unknown) => {
    dispatch({ type: "error", message: errorText(err) });
  }, []);

  // Navigation: show loading and wait for the server's panel_updated; a failure is shown. One
  // pending read at a time (a later command's replaces it), none after the panel is gone.
  const graceTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(graceTimer.current), []);
  const navigate = useCallback(
    (request: () => Promise<void>) => {
      dispatch({ type: "command" });
      dispatch({ type: "loading" });
      const seen = latest.current.updates;
      request().then(() => {
        clearTimeout(graceTimer.current);
        graceTimer.current = setTimeout(() => {
          if (latest.current.updates === seen) void reload();
        }, kStateGraceMs);
      }, showError);
    },
    [reload, showError],
  );

  useImperativeHandle(props.ref, () => {
    const sel = () => latest.current.selection;
    const st = () => latest.current.state;
    const selectedEntry = () => entryByName(st().entries, currentItem(sel()));
    return {
      reload,
      run: navigate,
      showError,
      beginCommand: () => dispatch({ type: "command" }),
      showFailure: (failure: unknown) => dispatch({ type: "failed", message: errorText(failure) }),
      applyState,
      applyViewMode: (mode: string) => {
        latest.current.reportedMode = mode;
        setViewMode(viewModeFromServer(mode));
      },
      selectedName: () => currentItem(sel()),
      selectedPath: () => selectedEntry()?.path,
      selectedIsDir: () => selectedEntry()?.is_dir ?? false,
      selectedPaths: () => selectedPaths(st().entries, sel()),
      quickJump: (ch: string) => {
        const target = quickJumpTarget(st(), sel(), ch);
        if (target === undefined) return false;
        setSelection([target]);
        return true;
      },
      currentPath: () => st().path,
      showingSelector: () => st().showing_selector,
    };
  });

  // Any click in the window closes the source menu and the popover, except inside their wrappers.
  useEffect(() => {
    if (!menuOpen && !procOpen) return;
    const onClick = (e: globalThis.MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (tabsWrap.current?.contains(target) || procWrap.current?.contains(target))) {
        return;
      }
      setMenuOpen(false);
      setProcOpen(false);
    };
    // Capture phase: the toolbar's buttons stop their clicks from bubbling, yet count too.
    window.addEventListener("click", onClick, true);
    return () => window.removeEventListener("click", onClick, true);
  }, [menuOpen, procOpen]);

  const changeViewMode = (mode: ViewMode) => {
    setViewMode(mode);
    api.setViewMode(side, viewModeToServer(mode)).catch(ignore);
  };

  const onSelect = (name: string, mods: Modifiers) =>
    setSelection(clickSelection(latest.current.selection, state.entries, name, mods));

  const onDragOver = (e: DragEvent<HTMLDivElement>) => {
    if (state.showing_selector || !hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    setDragOver(true);
  };
  const onDragLeave = (e: DragEvent<HTMLDivElement>) => {
    const to = e.relatedTarget as Node | null;
    if (to && e.currentTarget.contains(to)) return;
    setDragOver(false);
  };
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    setDragOver(false);
    if (state.showing_selector) return;
    dispatch({ type: "command" });
    const files = Array.from(e.dataTransfer?.files ?? []);
    // The failure is shown in the footer once the reload that follows it has landed.
    let failure: string | undefined;
    void uploadDroppedFiles(
      {
        api,
        side,
        path: state.path,
        setLoading: () => dispatch({ type: "loading" }),
        reload,
        alert: (m) => {
          failure = m;
        },
      },
      files,
    ).then(() => {
      if (failure !== undefined) showError(failure);
    });
  };

  const sel = state.showing_selector;
  const current = currentSource(state, props.drives);
  const footer = footerLine(state, selection, props.drives.length);
  const hasCurrent = entryByName(state.entries, currentItem(selection)) !== undefined;
  const panelClass = [
    "panel",
    props.active ? "active" : "",
    props.terminalExpanded ? "term-expanded" : "",
  ]
    .filter(Boolean)
    .join(" ");

  const viewButtons: [ViewMode, string, typeof ListViewIcon][] = [
    ["list", "fm.list_view", ListViewIcon],
    ["medium", "webhelm.grid_icons", GridViewIcon],
    ["tiles", "webhelm.tiles_view", TilesViewIcon],
  ];
  // The root works on the active side, so these make their panel active first.
  const dialogButton = (fn: () => void) =>
    stop(() => {
      props.onActivate();
      fn();
    });

  return (
    <section className={panelClass} data-side={side} onClick={() => props.onActivate()}>
      <PanelTabs
        tabs={state.tabs}
        activeTab={state.active_tab}
        levels={state.levels}
        drives={props.drives}
        current={current}
        favoritesOnly={props.favoritesOnly}
        menuOpen={menuOpen}
        wrapRef={tabsWrap}
        onToggleMenu={() => setMenuOpen((o) => !o)}
        onCloseMenu={() => setMenuOpen(false)}
        onSwitchTab={(id) => navigate(() => api.switchTab(side, id))}
        onCloseTab={(id) => navigate(() => api.closeTab(side, id))}
        onAddTab={() => navigate(() => api.addTab(side))}
        onPickSource={(d) => navigate(() => api.activateSource(side, d.key))}
        onToggleFavorite={props.onToggleFavorite}
      />

      <div className="panel-toolbar">
        <div className="toolbar-nav-row">
          <div className="nav-group">
            <NavButton
              cmd="up"
              title={t("webhelm.up_directory")}
              disabled={sel || state.levels.length <= 1}
              onClick={stop(() => navigate(() => api.goUp(side)))}
            >
              <UpIcon />
            </NavButton>
            <NavButton
              cmd="back"
              title={t("registry.back_tooltip")}
              onClick={stop(() => navigate(() => api.goBack(side)))}
            >
              <BackIcon />
            </NavButton>
            <NavButton
              cmd="forward"
              title={t("webhelm.forward")}
              onClick={stop(() => navigate(() => api.goForward(side)))}
            >
              <ForwardIcon />
            </NavButton>
            <NavButton
              cmd="refresh"
              title={t("fm.refresh")}
              onClick={stop(() => navigate(() => api.refresh(side)))}
            >
              <RefreshIcon />
            </NavButton>
          </div>
          <div className="breadcrumbs-container">
            {sel ? (
              <span className="breadcrumb-title">{t("selector.title")}</span>
            ) : (
              <Breadcrumbs
                levels={state.levels}
                onBreadcrumb={(i) => navigate(() => api.breadcrumb(side, i))}
                onStart={() => navigate(() => api.goHome(side))}
              />
            )}
          </div>
        </div>
        <div className="toolbar-ops-row">
          <NavButton
            cmd="new-folder"
            title={t("webhelm.new_folder")}
            disabled={sel}
            onClick={dialogButton(props.onNewFolder)}
          >
            <NewFolderIcon />
          </NavButton>
          <NavButton
            cmd="rename"
            title={t("fm.context.rename")}
            disabled={sel || !hasCurrent}
            onClick={dialogButton(props.onRename)}
          >
            <RenameIcon />
          </NavButton>
          <NavButton
            cmd="delete"
            title={t("common_forms.delete")}
            disabled={sel || selection.length === 0}
            onClick={dialogButton(props.onDelete)}
          >
            <TrashIcon />
          </NavButton>
          <div className="toolbar-spacer" />
          <div className="proc-wrap" ref={procWrap}>
            <NavButton
              active={procOpen}
              cmd="processes"
              title={t("selector.btn_processes")}
              onClick={stop(() => setProcOpen((o) => !o))}
            >
              <ProcessesIcon />
            </NavButton>
            {procOpen && <OperationsPopover />}
          </div>
          {props.terminalOpen && (
            <NavButton
              cmd="expand-terminal"
              title={
                props.terminalExpanded ? "Collapse terminal" : "Expand terminal across both panels"
              }
              onClick={stop(props.onToggleTerminalExpand)}
            >
              {props.terminalExpanded ? <CollapseIcon /> : <ExpandIcon />}
            </NavButton>
          )}
          <NavButton
            active={props.terminalOpen}
            cmd="terminal"
            title={t("webhelm.terminal_f9")}
            onClick={stop(props.onCloseTerminal)}
          >
            <TerminalIcon />
          </NavButton>
          <span className="tb-sep" />
          {viewButtons.map(([mode, key, Icon]) => (
            <button
              key={mode}
              type="button"
              className={viewMode === mode ? "view-btn active" : "view-btn"}
              data-mode={mode}
              title={t(key)}
              onClick={stop(() => changeViewMode(mode))}
            >
              <Icon />
            </button>
          ))}
        </div>
      </div>

      <div
        className={dragOver ? "panel-view-content drop-target" : "panel-view-content"}
        onDragOver={onDragOver}
        onDragEnter={onDragOver}
        onDragLeave={onDragLeave}
        onDrop={onDrop}
      >
        {sel ? (
          <SourceSelector
            drives={props.drives}
            connections={props.connections}
            favoritesOnly={props.favoritesOnly}
            onActivate={(key) => navigate(() => api.activateSource(side, key))}
            onToggleFavorite={props.onToggleFavorite}
            onSetFavoritesOnly={props.onSetFavoritesOnly}
            onSaveConnection={props.onSaveConnection}
            onDeleteConnection={props.onDeleteConnection}
          />
        ) : (
          <FileList
            entries={state.entries}
            viewMode={viewMode}
            selectedNames={selection}
            showUp={state.levels.length > 1}
            onSelect={onSelect}
            onOpenDir={(name) => navigate(() => api.enter(side, name))}
            onOpenFile={(entry: ApiFileEntry) => props.onOpenFile(entry.path)}
            onUp={() => navigate(() => api.goUp(side))}
          />
        )}
      </div>

      <div className={footer.isError ? "panel-footer-info error" : "panel-footer-info"}>
        {footer.text}
      </div>

      {props.terminalOpen && (
        <TerminalPane
          side={side}
          expanded={props.terminalExpanded}
          onToggleExpand={props.onToggleTerminalExpand}
          onClose={props.onCloseTerminal}
        />
      )}
    </section>
  );
}
