import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { ApiClient } from "./client";
import { TestServer } from "./testing/server";
import { uploadDroppedFiles, uploadTarget } from "./upload";

describe("uploadTarget", () => {
  it.each([
    ["/", "a.txt", "/a.txt"],
    ["/home/me", "a b.txt", "/home/me/a b.txt"],
  ])("%s + %s", (folder, name, want) => {
    expect(uploadTarget(folder, name)).toBe(want);
  });
});

describe("uploadDroppedFiles", () => {
  const server = new TestServer();
  let api: ApiClient;
  beforeAll(async () => {
    await server.start();
    api = new ApiClient({ baseUrl: server.origin });
  });
  afterAll(() => server.stop());

  it("sends files one at a time, stops at the first failure with one alert, and reloads", async () => {
    server.requests.length = 0;
    let inFlight = 0;
    let maxInFlight = 0;
    const order: string[] = [];
    server.answer = (req) => {
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      setTimeout(() => (inFlight -= 1), 40);
      return req.path.includes("b.txt")
        ? { status: 500, body: '{"error":"No space left on device (os error 28)"}', delayMs: 40 }
        : { status: 200, body: '{"ok":true}', delayMs: 40 };
    };
    const alert = vi.fn();
    const setLoading = vi.fn(() => order.push("loading"));
    const reload = vi.fn(async () => {
      order.push("reload");
    });
    const files = [new File(["A"], "a.txt"), new File(["BB"], "b.txt"), new File(["C"], "c.txt")];

    await uploadDroppedFiles(
      { api, side: "right", path: "/srv", setLoading, reload, alert },
      files,
    );

    expect(server.requests.map((r) => [r.path, r.body.toString()])).toEqual([
      ["/api/panel/right/upload?path=%2Fsrv%2Fa.txt", "A"],
      ["/api/panel/right/upload?path=%2Fsrv%2Fb.txt", "BB"],
    ]);
    expect(maxInFlight).toBe(1);
    expect(alert).toHaveBeenCalledExactlyOnceWith(
      "Upload of b.txt failed: No space left on device (os error 28)",
    );
    expect(order).toEqual(["loading", "reload"]);
  });

  it("reloads after a clean run and does nothing without files", async () => {
    server.requests.length = 0;
    server.answer = () => ({ status: 200, body: '{"ok":true}' });
    const ctx = {
      api,
      side: "left" as const,
      path: "/",
      setLoading: vi.fn(),
      reload: vi.fn(),
      alert: vi.fn(),
    };
    await uploadDroppedFiles(ctx, []);
    expect(ctx.setLoading).not.toHaveBeenCalled();
    expect(ctx.reload).not.toHaveBeenCalled();

    await uploadDroppedFiles(ctx, [new File(["x"], "x")]);
    expect(server.requests.map((r) => r.path)).toEqual(["/api/panel/left/upload?path=%2Fx"]);
    expect(ctx.alert).not.toHaveBeenCalled();
    expect(ctx.reload).toHaveBeenCalledOnce();
  });
});
