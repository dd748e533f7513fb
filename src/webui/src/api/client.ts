// ApiClient: the one object of the client that talks to the server. Each method wraps one route;
// components never build URLs themselves. Names and paths that go into a URL are encoded with
// encodeURIComponent.
import { json, post, type FetchFn } from "./http";
import {
  openTerminalSocket,
  socketOrigin,
  subscribeEvents,
  type EventCallbacks,
  type TerminalConnection,
  type TerminalHandlers,
  type WebSocketCtor,
} from "./sockets";
import type {
  ApiConnection,
  ApiDrive,
  ApiFileContent,
  ApiOperation,
  ApiPanelState,
  PanelSide,
} from "./types";

export interface ApiClientOptions {
  // Prefix of every HTTP path; "" (the default) means the page's own origin.
  baseUrl?: string;
  // "ws://host:port" of the sockets; by default taken from the page's location.
  socketBase?: string;
  fetch?: FetchFn;
  WebSocket?: WebSocketCtor;
  // Pause before the event socket is opened again after it closed.
  reconnectDelayMs?: number;
}

interface Ok {
  ok: boolean;
}

const enc = encodeURIComponent;

export class ApiClient {
  private readonly baseUrl: string;
  private readonly socketBase: string | undefined;
  private readonly fetchFn: FetchFn;
  private readonly WebSocketImpl: WebSocketCtor | undefined;
  private readonly reconnectDelayMs: number;

  constructor(options: ApiClientOptions = {}) {
    this.baseUrl = options.baseUrl ?? "";
    this.socketBase = options.socketBase;
    // Called through a closure: the browser's fetch refuses to run as a method of another object.
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.WebSocketImpl = options.WebSocket;
    this.reconnectDelayMs = options.reconnectDelayMs ?? 2000;
  }

  private url(path: string): string {
    return this.baseUrl + path;
  }
  private panel(side: PanelSide, rest: string): string {
    return this.url(`/api/panel/${side}${rest}`);
  }
  private get<T>(path: string): Promise<T> {
    return json<T>(this.fetchFn, this.url(path));
  }
  private async send(url: string, body?: unknown): Promise<void> {
    await post<Ok>(this.fetchFn, url, body);
  }
  private socketUrl(path: string): string {
    return (this.socketBase ?? socketOrigin(window.location)) + path;
  }
  private socketCtor(): WebSocketCtor {
    return this.WebSocketImpl ?? WebSocket;
  }

  fetchState(side: PanelSide): Promise<ApiPanelState> {
    return json<ApiPanelState>(this.fetchFn, this.panel(side, "/state"));
  }
  enter(side: PanelSide, name: string): Promise<void> {
    return this.send(this.panel(side, "/enter"), { name });
  }
  goUp(side: PanelSide): Promise<void> {
    return this.send(this.panel(side, "/up"));
  }
  goBack(side: PanelSide): Promise<void> {
    return this.send(this.panel(side, "/back"));
  }
  goForward(side: PanelSide): Promise<void> {
    return this.send(this.panel(side, "/forward"));
  }
  breadcrumb(side: PanelSide, level: number): Promise<void> {
    return this.send(this.panel(side, "/breadcrumb"), { level });
  }
  // Re-reads the panel's folder; the new listing arrives as panel_updated.
  refresh(side: PanelSide): Promise<void> {
    return this.send(this.panel(side, "/refresh"));
  }
  goHome(side: PanelSide): Promise<void> {
    return this.send(this.panel(side, "/home"));
  }
  addTab(side: PanelSide): Promise<void> {
    return this.send(this.panel(side, "/tabs/add"));
  }
  closeTab(side: PanelSide, id: number): Promise<void> {
    return this.send(this.panel(side, `/tabs/${enc(String(id))}/close`));
  }
  switchTab(side: PanelSide, id: number): Promise<void> {
    return this.send(this.panel(side, `/tabs/${enc(String(id))}/activate`));
  }
  getDrives(): Promise<ApiDrive[]> {
    return this.get<ApiDrive[]>("/api/drives");
  }
  activateSource(side: PanelSide, key: string): Promise<void> {
    return this.send(this.panel(side, "/activate"), { key });
  }
  getConnections(): Promise<ApiConnection[]> {
    return this.get<ApiConnection[]>("/api/connections");
  }
  saveConnection(connection: ApiConnection): Promise<void> {
    return this.send(this.url("/api/connections"), connection);
  }
  async deleteConnection(name: string): Promise<void> {
    await json<Ok>(this.fetchFn, this.url(`/api/connections/${enc(name)}`), { method: "DELETE" });
  }
  setConnectionsDialog(open: boolean): Promise<void> {
    return this.send(this.url("/api/connections/dialog"), { open });
  }
  async exportConnections(password?: string): Promise<string> {
    const res = await post<{ data: string }>(this.fetchFn, this.url("/api/connections/export"), {
      password,
    });
    return res.data;
  }
  async importConnections(data: string, password?: string): Promise<number> {
    const res = await post<{ imported: number }>(
      this.fetchFn,
      this.url("/api/connections/import"),
      { data, password },
    );
    return res.imported;
  }
  connectTo(side: PanelSide, connection: ApiConnection): Promise<void> {
    return this.send(this.url("/api/connect"), { side, connection });
  }
  toggleFavorite(key: string): Promise<void> {
    return this.send(this.url("/api/favorites/toggle"), { path: key });
  }
  async getFavoritesOnly(): Promise<boolean> {
    const res = await this.get<{ value: boolean }>("/api/favorites/only");
    return res.value;
  }
  setFavoritesOnly(value: boolean): Promise<void> {
    return this.send(this.url("/api/favorites/only"), { value });
  }
  readFile(side: PanelSide, path: string): Promise<ApiFileContent> {
    return json<ApiFileContent>(this.fetchFn, this.panel(side, `/file?path=${enc(path)}`));
  }
  async writeFile(side: PanelSide, path: string, content: string): Promise<void> {
    await json<Ok>(this.fetchFn, this.panel(side, "/file"), {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path, content }),
    });
  }
  getFileUrl(side: PanelSide, path: string): Promise<string> {
    return Promise.resolve(this.panel(side, `/file/stream?path=${enc(path)}`));
  }
  // The file's bytes are the raw body; the browser may name the file's own type, the client adds none.
  async uploadFile(side: PanelSide, path: string, file: Blob): Promise<void> {
    await json<Ok>(this.fetchFn, this.panel(side, `/upload?path=${enc(path)}`), {
      method: "POST",
      body: file,
    });
  }
  deleteEntries(side: PanelSide, paths: string[]): Promise<void> {
    return this.send(this.panel(side, "/delete"), { paths });
  }
  mkdir(side: PanelSide, name: string): Promise<void> {
    return this.send(this.panel(side, "/mkdir"), { name });
  }
  openNative(side: PanelSide, path: string): Promise<void> {
    return this.send(this.panel(side, "/open-native"), { path });
  }
  closeViewerWindows(): Promise<void> {
    return this.send(this.url("/api/windows/close-extra"));
  }
  renameEntry(side: PanelSide, oldPath: string, newName: string): Promise<void> {
    return this.send(this.panel(side, "/rename"), { old_path: oldPath, new_name: newName });
  }
  copyEntries(srcSide: PanelSide, dstSide: PanelSide, paths: string[]): Promise<void> {
    return this.send(this.panel(dstSide, "/copy"), { src_side: srcSide, paths });
  }
  moveEntries(srcSide: PanelSide, dstSide: PanelSide, paths: string[]): Promise<void> {
    return this.send(this.panel(dstSide, "/move"), { src_side: srcSide, paths });
  }
  getOperations(): Promise<ApiOperation[]> {
    return this.get<ApiOperation[]>("/api/operations");
  }
  cancelOperation(id: number): Promise<void> {
    return this.send(this.url(`/api/operations/${enc(String(id))}/cancel`));
  }
  openTerminal(side: PanelSide, handlers: TerminalHandlers): TerminalConnection {
    return openTerminalSocket(
      this.socketUrl(`/api/panel/${side}/terminal/ws`),
      this.socketCtor(),
      handlers,
    );
  }
  setTerminalExpanded(side: PanelSide, expanded: boolean): Promise<void> {
    return this.send(this.panel(side, "/terminal/expand"), { expanded });
  }
  setViewMode(side: PanelSide, mode: string): Promise<void> {
    return this.send(this.panel(side, "/view-mode"), { mode });
  }
  // Opens the event socket; the returned function stops it for good.
  subscribe(callbacks: EventCallbacks): () => void {
    return subscribeEvents(
      this.socketUrl("/api/ws"),
      this.socketCtor(),
      callbacks,
      this.reconnectDelayMs,
    );
  }
}

// The client the components use.
export const api = new ApiClient();
