// The terminal at the bottom of a panel: an emulator joined to the side's terminal socket. It
// shows the shell's output, sends the keystrokes and keeps the shell's size in step with the pane.
import { useEffect, useRef } from "react";

import { useApi } from "../api/context";
import type { TerminalConnection } from "../api/sockets";
import type { PanelSide } from "../api/types";
import { t } from "../i18n/messages";
import {
  installClipboardKeys,
  openEmulator,
  waitForTerminalFont,
  type Emulator,
} from "../terminal/emulator";
import { CloseIcon, CollapseIcon, ExpandIcon } from "./icons";

export interface TerminalPaneProps {
  side: PanelSide;
  expanded: boolean;
  onToggleExpand: () => void;
  onClose: () => void;
}

// The layout has settled this long after the pane was expanded or collapsed.
const kRefitDelayMs = 60;

const clipboard = () =>
  typeof navigator === "undefined" ? undefined : (navigator.clipboard as Clipboard | undefined);

export function TerminalPane({ side, expanded, onToggleExpand, onClose }: TerminalPaneProps) {
  const api = useApi();
  const body = useRef<HTMLDivElement>(null);
  const fitAndReport = useRef<(() => void) | null>(null);
  const focusTerminal = useRef<(() => void) | null>(null);

  useEffect(() => {
    const host = body.current;
    if (!host) return;
    let cancelled = false;
    let emulator: Emulator | null = null;
    let connection: TerminalConnection | null = null;
    let observer: ResizeObserver | null = null;

    const start = async () => {
      await waitForTerminalFont();
      if (cancelled) return;
      const emu = openEmulator(host);
      emulator = emu;
      focusTerminal.current = () => emu.terminal.focus();
      const conn = api.openTerminal(side, { onData: (bytes) => emu.terminal.write(bytes) });
      connection = conn;
      // Input while the socket is not open is dropped by the connection.
      emu.terminal.onData((text) => conn.send(text));
      const refit = () => {
        try {
          emu.fit.fit();
          conn.resize(emu.terminal.cols, emu.terminal.rows);
        } catch {
          // The next observed size tries again.
        }
      };
      fitAndReport.current = refit;
      refit();
      installClipboardKeys(emu.terminal, clipboard);
      emu.terminal.focus();
      if (typeof ResizeObserver !== "undefined") {
        observer = new ResizeObserver(() => refit());
        observer.observe(host);
      }
    };
    start().catch(() => {
      // An emulator that cannot start leaves the pane empty.
    });

    return () => {
      cancelled = true;
      fitAndReport.current = null;
      focusTerminal.current = null;
      observer?.disconnect();
      connection?.close();
      emulator?.terminal.dispose();
    };
  }, [api, side]);

  // Expanding or collapsing moves the pane; refit once the layout has followed.
  const firstLayout = useRef(true);
  useEffect(() => {
    if (firstLayout.current) {
      firstLayout.current = false;
      return;
    }
    const timer = setTimeout(() => fitAndReport.current?.(), kRefitDelayMs);
    return () => clearTimeout(timer);
  }, [expanded]);

  return (
    <div className="web-terminal" data-side={side}>
      <div className="web-terminal-header">
        <div className="web-terminal-title">
          <span className="terminal-indicator" />
          {`Terminal (${side === "left" ? "Left" : "Right"})`}
        </div>
        <div className="web-terminal-actions">
          <button
            type="button"
            className="web-terminal-btn"
            data-cmd="terminal-expand"
            title={expanded ? "Collapse to panel" : "Expand across both panels"}
            onClick={() => {
              onToggleExpand();
              // The keys stay with the shell, not with the button just pressed.
              focusTerminal.current?.();
            }}
          >
            {expanded ? <CollapseIcon size={14} /> : <ExpandIcon size={14} />}
          </button>
          <button
            type="button"
            className="web-terminal-btn"
            data-cmd="terminal-close"
            title={t("webhelm.close_f9")}
            onClick={onClose}
          >
            <CloseIcon size={14} />
          </button>
        </div>
      </div>
      <div className="web-terminal-body" ref={body} />
    </div>
  );
}
