// The two kinds of socket the client opens: the event socket /api/ws, kept open with a reconnect,
// and a panel's terminal socket, which never reconnects.
import type { ApiPanelState, PanelSide } from "./types";

export type WebSocketCtor = new (url: string) => WebSocket;

const kOpen = 1; // WebSocket.OPEN, spelled out so any WebSocket implementation can be given

// "wss:" for a page loaded over https, else "ws:", then "//" and the page's host with its port.
export function socketOrigin(location: { protocol: string; host: string }): string {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}`;
}

export interface EventCallbacks {
  onPanelUpdated?: (side: PanelSide, state: ApiPanelState) => void;
  onTerminalState?: (side: PanelSide, open: boolean) => void;
  onTerminalExpanded?: (side: PanelSide, expanded: boolean) => void;
  onOpenViewer?: (side: PanelSide, path: string, mode: string) => void;
  onViewMode?: (side: PanelSide, mode: string) => void;
  onCloseViewer?: (side: PanelSide) => void;
  onConnectionsDialog?: (open: boolean) => void;
  // A file command of the route named by `side` failed after its ok answer.
  onOperationFailed?: (side: PanelSide, message: string) => void;
  // The socket opened again after a close: events sent meanwhile were missed.
  onReconnect?: () => void;
}

// Hands one event frame to its callback. A frame that is not a JSON object, an unknown event, a
// callback that was not given and a callback that throws are all ignored.
export function dispatchServerEvent(text: string, cb: EventCallbacks): void {
  let msg: Record<string, unknown>;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null) return;
    msg = value as Record<string, unknown>;
  } catch {
    return;
  }
  const side = msg.side as PanelSide;
  try {
    switch (msg.event) {
      case "panel_updated":
        cb.onPanelUpdated?.(side, msg.state as ApiPanelState);
        break;
      case "terminal_state":
        cb.onTerminalState?.(side, msg.open as boolean);
        break;
      case "terminal_expanded":
        cb.onTerminalExpanded?.(side, msg.expanded as boolean);
        break;
      case "open_viewer":
        cb.onOpenViewer?.(side, msg.path as string, msg.mode as string);
        break;
      case "close_viewer":
        cb.onCloseViewer?.(side);
        break;
      case "open_connections":
        cb.onConnectionsDialog?.(true);
        break;
      case "close_connections":
        cb.onConnectionsDialog?.(false);
        break;
      case "operation_failed":
        cb.onOperationFailed?.(side, msg.message as string);
        break;
      case "view_mode":
        cb.onViewMode?.(side, msg.mode as string);
        break;
      default:
        break;
    }
  } catch {
    // A failing callback must not end the subscription.
  }
}

// Opens the event socket and keeps it open: whenever it closes, for any reason, a new one is
// opened `reconnectDelayMs` later, without limit, until the returned stop function is called.
// Every open but the first calls onReconnect. Nothing is ever sent on it.
export function subscribeEvents(
  url: string,
  Ctor: WebSocketCtor,
  callbacks: EventCallbacks,
  reconnectDelayMs: number,
): () => void {
  let stopped = false;
  let socket: WebSocket | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let openedBefore = false;

  const retry = () => {
    if (!stopped) timer = setTimeout(connect, reconnectDelayMs);
  };
  function connect() {
    timer = undefined;
    let ws: WebSocket;
    try {
      ws = new Ctor(url);
    } catch {
      retry();
      return;
    }
    socket = ws;
    // An error always ends in a close, which schedules the retry.
    ws.onerror = () => {};
    ws.onopen = () => {
      if (openedBefore) {
        try {
          callbacks.onReconnect?.();
        } catch {
          // As for events: a failing callback must not end the subscription.
        }
      }
      openedBefore = true;
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (typeof ev.data === "string") dispatchServerEvent(ev.data, callbacks);
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      retry();
    };
  }

  connect();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
    socket?.close();
    socket = null;
  };
}

export interface TerminalHandlers {
  onData: (bytes: Uint8Array) => void;
  onClose?: () => void;
}

export interface TerminalConnection {
  send(text: string): void;
  resize(cols: number, rows: number): void;
  close(): void;
}

// By its tag rather than instanceof: a buffer made in another realm (a frame, a test's socket
// library) is an ArrayBuffer all the same.
function isArrayBuffer(data: unknown): data is ArrayBuffer {
  return (
    data instanceof ArrayBuffer || Object.prototype.toString.call(data) === "[object ArrayBuffer]"
  );
}

// Input frames stay far below the server's 65,536-byte frame limit, so a large paste arrives whole.
export const kMaxInputFrame = 16 * 1024;

// Opens a terminal socket. Input is sent only while the socket is open (earlier or later input is
// dropped); a size change made before it opens is kept, the last one winning, and sent on open.
export function openTerminalSocket(
  url: string,
  Ctor: WebSocketCtor,
  handlers: TerminalHandlers,
): TerminalConnection {
  const ws = new Ctor(url);
  ws.binaryType = "arraybuffer";
  let pendingResize: string | null = null;
  const encoder = new TextEncoder();

  ws.onopen = () => {
    if (pendingResize !== null) {
      ws.send(pendingResize);
      pendingResize = null;
    }
  };
  ws.onmessage = (ev: MessageEvent) => {
    const data: unknown = ev.data;
    if (isArrayBuffer(data)) handlers.onData(new Uint8Array(data));
    else if (ArrayBuffer.isView(data))
      handlers.onData(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    else if (typeof data === "string") handlers.onData(encoder.encode(data));
  };
  ws.onerror = () => {}; // followed by the close
  ws.onclose = () => handlers.onClose?.();

  return {
    send(text: string) {
      if (ws.readyState !== kOpen) return;
      const bytes = encoder.encode(text);
      for (let at = 0; at < bytes.length; at += kMaxInputFrame) {
        ws.send(bytes.subarray(at, at + kMaxInputFrame));
      }
    },
    resize(cols: number, rows: number) {
      const message = JSON.stringify({ resize: { cols, rows } });
      if (ws.readyState === kOpen) ws.send(message);
      else pendingResize = message;
    },
    close() {
      ws.close();
    },
  };
}
