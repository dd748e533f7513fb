/// <reference types="node" />
// A real HTTP and WebSocket server on loopback for the API layer's tests: it records every
// request and answers as the test says.
import http from "node:http";
import type { AddressInfo } from "node:net";
import type { Duplex } from "node:stream";
import { WebSocket, WebSocketServer } from "ws";

export interface Recorded {
  method: string;
  path: string;
  headers: http.IncomingHttpHeaders;
  body: Buffer;
}

export interface Answer {
  status: number;
  body?: string;
  contentType?: string;
  delayMs?: number;
}

export class TestServer {
  readonly requests: Recorded[] = [];
  // Answers each HTTP request; by default the success object.
  answer: (req: Recorded) => Answer = () => ({ status: 200, body: '{"ok":true}' });
  // Decides each WebSocket upgrade: "accept", or a status to refuse it with.
  upgrade: (path: string) => "accept" | number = () => "accept";
  onSocket: (ws: WebSocket, path: string) => void = () => {};
  upgrades = 0;
  readonly upgradeTimes: number[] = [];
  readonly sockets = new Set<WebSocket>();
  private readonly server: http.Server;
  private readonly wss = new WebSocketServer({ noServer: true });
  private port = 0;

  constructor() {
    this.server = http.createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on("data", (c: Buffer) => chunks.push(c));
      req.on("end", () => {
        const rec: Recorded = {
          method: req.method ?? "",
          path: req.url ?? "",
          headers: req.headers,
          body: Buffer.concat(chunks),
        };
        this.requests.push(rec);
        const a = this.answer(rec);
        const reply = () => {
          const headers: Record<string, string> = {};
          if (a.body !== undefined) headers["Content-Type"] = a.contentType ?? "application/json";
          res.writeHead(a.status, headers);
          res.end(a.body ?? "");
        };
        if (a.delayMs) setTimeout(reply, a.delayMs);
        else reply();
      });
    });
    this.server.on("upgrade", (req: http.IncomingMessage, socket: Duplex, head: Buffer) => {
      this.upgrades += 1;
      this.upgradeTimes.push(Date.now());
      const path = req.url ?? "";
      const decision = this.upgrade(path);
      if (decision !== "accept") {
        socket.end(
          `HTTP/1.1 ${decision} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`,
        );
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        this.sockets.add(ws);
        ws.on("close", () => this.sockets.delete(ws));
        this.onSocket(ws, path);
      });
    });
  }

  async start(port = 0): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", () => resolve());
    });
    this.port = (this.server.address() as AddressInfo).port;
  }

  // Stops listening and drops every connection, as a server that went away.
  async stop(): Promise<void> {
    for (const ws of this.sockets) ws.terminate();
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }
  get socketBase(): string {
    return `ws://127.0.0.1:${this.port}`;
  }
  get listeningPort(): number {
    return this.port;
  }
}

export { WebSocket };

// Polls `cond` until it holds or `timeoutMs` passes.
export async function waitFor(cond: () => boolean, timeoutMs = 5000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
