// What the component tests share: the loopback test server with a small route table, an
// ApiClient pointed at it, and rendering under that client.
import { render, type RenderResult } from "@testing-library/react";
import type { ReactElement, ReactNode } from "react";

import { ApiClient } from "../../api/client";
import { ApiContext } from "../../api/context";
import { TestServer, WebSocket, type Answer, type Recorded } from "../../api/testing/server";
import type { ApiDrive, ApiFileEntry, ApiPanelState } from "../../api/types";

export { waitFor as waitUntil, sleep } from "../../api/testing/server";

const Ws = WebSocket as unknown as new (url: string) => globalThis.WebSocket;

export type Route = [method: string, path: string | RegExp, answer: (req: Recorded) => Answer];

export class Backend {
  readonly server = new TestServer();
  api!: ApiClient;
  routes: Route[] = [];

  async start(): Promise<void> {
    this.server.answer = (req) => this.answer(req);
    await this.server.start();
    this.api = new ApiClient({
      baseUrl: this.server.origin,
      socketBase: this.server.socketBase,
      WebSocket: Ws,
      reconnectDelayMs: 50,
    });
  }
  stop(): Promise<void> {
    return this.server.stop();
  }
  reset(): void {
    this.routes = [];
    this.server.requests.length = 0;
  }
  // Later routes win, so a test can override the defaults it set up.
  on(method: string, path: string | RegExp, answer: Answer | ((req: Recorded) => Answer)): void {
    this.routes.push([method, path, typeof answer === "function" ? answer : () => answer]);
  }
  json(method: string, path: string | RegExp, value: unknown): void {
    this.on(method, path, { status: 200, body: JSON.stringify(value) });
  }
  private answer(req: Recorded): Answer {
    const path = req.path.split("?")[0] ?? "";
    for (let i = this.routes.length - 1; i >= 0; i--) {
      const [method, p, answer] = this.routes[i]!;
      if (method !== req.method) continue;
      if (typeof p === "string" ? p === path : p.test(path)) return answer(req);
    }
    return { status: 200, body: '{"ok":true}' };
  }
  requests(method: string, path: string): Recorded[] {
    return this.server.requests.filter(
      (r) => r.method === method && (r.path.split("?")[0] ?? "") === path,
    );
  }
  bodies(method: string, path: string): unknown[] {
    return this.requests(method, path).map((r) => JSON.parse(r.body.toString("utf8")) as unknown);
  }
  // Sends an event frame to every open event socket.
  push(event: object): void {
    for (const ws of this.server.sockets) ws.send(JSON.stringify(event));
  }
}

export function mount(ui: ReactElement, api: ApiClient): RenderResult {
  // As a wrapper, so a rerender keeps the client.
  const wrapper = ({ children }: { children: ReactNode }) => (
    <ApiContext.Provider value={api}>{children}</ApiContext.Provider>
  );
  return render(ui, { wrapper });
}

export const entry = (name: string, is_dir = false, size: number | null = 10): ApiFileEntry => ({
  name,
  path: `/d/${name}`,
  is_dir,
  size: is_dir ? 0 : size,
  modified: "2024-01-02 03:04:05",
});

export function panelState(over: Partial<ApiPanelState> = {}): ApiPanelState {
  return {
    levels: [{ name: "/", is_archive: false, label: null, icon: null }],
    path: "/",
    entries: [],
    showing_selector: false,
    view_mode: "list",
    tabs: [{ id: 0, title: "/" }],
    active_tab: 0,
    ...over,
  };
}

export function drive(
  name: string,
  kind: string,
  path: string,
  over: Partial<ApiDrive> = {},
): ApiDrive {
  return {
    name,
    key: kind === "net" ? `net:${name}` : path,
    path,
    icon: kind === "home" ? "home.svg" : kind === "net" ? "ftp.svg" : "ssd.svg",
    kind,
    subtitle: path,
    is_favorite: false,
    is_online: true,
    ...over,
  };
}
