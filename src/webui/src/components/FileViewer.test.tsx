// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { ViewerMode } from "../commands/types";
import { fileNameOf, mediaKind, withLineEndings } from "../state/viewer";
import { FileViewer } from "./FileViewer";
import { Backend, mount, sleep } from "./testing/harness";

vi.setConfig({ testTimeout: 10000 });

describe("viewer rules", () => {
  it.each([
    ["/a/b.txt", "b.txt"],
    ["README", "README"],
    ["/a/", "/a/"],
  ])("the name of %j is %j", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
  it.each([
    ["x.PNG", "image"],
    ["x.ico", "image"],
    ["x.m4v", "video"],
    ["x.flac", "audio"],
    ["x.txt", undefined],
    ["mp3", "audio"],
    ["README", undefined],
  ])("%s plays as %s", (name, kind) => {
    expect(mediaKind(name)).toBe(kind);
  });
  it.each([
    ["a\nb", false, "a\nb"],
    ["a\nb\n", true, "a\r\nb\r\n"],
    ["a\r\nb", true, "a\r\nb"],
  ])("%j with CRLF %s is saved as %j", (text, crlf, want) => {
    expect(withLineEndings(text, crlf)).toBe(want);
  });
});

const backend = new Backend();
beforeAll(() => backend.start());
afterAll(() => backend.stop());
beforeEach(() => backend.reset());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function open(path: string, mode: ViewerMode) {
  const events: string[] = [];
  const view = mount(
    <FileViewer
      side="left"
      path={path}
      mode={mode}
      onClose={() => events.push("close")}
      onSaved={() => events.push("saved")}
    />,
    backend.api,
  );
  const text = () => view.container.querySelector<HTMLTextAreaElement>(".viewer-text");
  const save = () => view.container.querySelector<HTMLButtonElement>('[data-cmd="save"]');
  return { view, events, text, save };
}

const serve = (content: string, is_binary = false) =>
  backend.json("GET", "/api/panel/left/file", { path: "/p", content, is_binary });

describe("FileViewer", () => {
  it("F4 on a picture reads it as text and shows the binary notice", async () => {
    serve("", true);
    open("/pics/a.png", "edit");
    await waitFor(() =>
      expect(
        screen.getByText("Binary or oversized file — not shown in the text viewer."),
      ).toBeTruthy(),
    );
    expect(backend.requests("GET", "/api/panel/left/file")[0]?.path).toBe(
      "/api/panel/left/file?path=%2Fpics%2Fa.png",
    );
  });

  it("a picture in view mode plays from the stream", async () => {
    const v = open("/pics/a b.png", "view");
    await waitFor(() => expect(v.view.container.querySelector("img")).not.toBeNull());
    expect(v.view.container.querySelector("img")?.getAttribute("src")).toBe(
      `${backend.server.origin}/api/panel/left/file/stream?path=%2Fpics%2Fa%20b.png`,
    );
    expect(backend.server.requests).toHaveLength(0);
  });

  it("README opens as read-only text with an Edit button", async () => {
    serve("hi");
    const v = open("/d/README", "view");
    await waitFor(() => expect(v.text()?.value).toBe("hi"));
    expect(v.text()?.readOnly).toBe(true);
    expect(v.view.container.querySelector(".viewer-badge")?.textContent).toBe("View");
    fireEvent.click(screen.getByText("Edit"));
    expect(v.text()?.readOnly).toBe(false);
    expect(v.view.container.querySelector(".viewer-badge")?.textContent).toBe("Edit");
  });

  it("a failed load shows the error", async () => {
    backend.on("GET", "/api/panel/left/file", { status: 500, body: '{"error":"no such file"}' });
    open("/d/x.txt", "view");
    await waitFor(() => expect(screen.getByText("Error: no such file")).toBeTruthy());
  });

  it("Escape closes unchanged text at once; changed text asks and stays on No", async () => {
    serve("abc");
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const v = open("/d/x.txt", "edit");
    await waitFor(() => expect(v.text()?.value).toBe("abc"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(v.events).toEqual(["close"]);
    expect(confirm).not.toHaveBeenCalled();
    fireEvent.change(v.text()!, { target: { value: "abcd" } });
    expect(v.view.container.querySelector(".viewer-name")?.textContent).toBe("x.txt •");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(confirm).toHaveBeenCalledWith("Discard unsaved changes?");
    expect(v.events).toEqual(["close"]);
    confirm.mockReturnValue(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(v.events).toEqual(["close", "close"]);
  });

  it("the Close button and a click outside ask before dropping modified text", async () => {
    serve("abc");
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValue(true);
    const v = open("/d/x.txt", "edit");
    await waitFor(() => expect(v.text()?.value).toBe("abc"));
    const overlay = v.view.container.querySelector(".modal-overlay")!;
    // A press in the text released over the overlay is no click on the overlay.
    fireEvent.mouseDown(v.text()!);
    fireEvent.click(overlay);
    expect(v.events).toEqual([]);
    fireEvent.change(v.text()!, { target: { value: "z" } });
    fireEvent.click(screen.getByText("Close"));
    expect(v.events).toEqual([]); // refused
    fireEvent.mouseDown(overlay);
    fireEvent.click(overlay);
    expect(v.events).toEqual(["close"]);
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(confirm).toHaveBeenCalledWith("Discard unsaved changes?");
  });

  it("asks the browser before unloading while the text is modified", async () => {
    serve("abc");
    const v = open("/d/x.txt", "edit");
    await waitFor(() => expect(v.text()?.value).toBe("abc"));
    const unload = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(unload()).toBe(false);
    fireEvent.change(v.text()!, { target: { value: "z" } });
    expect(unload()).toBe(true);
  });

  it("Save is disabled before a change and after a successful save, and keeps CRLF", async () => {
    serve("one\r\ntwo\r\n");
    const v = open("/d/x.txt", "edit");
    await waitFor(() => expect(v.text()).not.toBeNull());
    expect(v.save()?.disabled).toBe(true);
    fireEvent.change(v.text()!, { target: { value: "one\ntwo\nthree\n" } });
    expect(v.save()?.disabled).toBe(false);
    fireEvent.click(v.save()!);
    await waitFor(() => expect(v.events).toEqual(["saved"]));
    expect(v.save()?.disabled).toBe(true);
    expect(v.save()?.textContent).toBe("Save");
    expect(backend.bodies("PUT", "/api/panel/left/file")).toEqual([
      { path: "/d/x.txt", content: "one\r\ntwo\r\nthree\r\n" },
    ]);
  });

  it("a failed save shows the error above the kept text, and Save can be tried again", async () => {
    serve("abc");
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    backend.on("PUT", "/api/panel/left/file", { status: 500, body: '{"error":"disk full"}' });
    const v = open("/d/x.txt", "edit");
    await waitFor(() => expect(v.text()).not.toBeNull());
    fireEvent.change(v.text()!, { target: { value: "edited" } });
    fireEvent.click(v.save()!);
    await waitFor(() => expect(screen.getByText("Error: disk full")).toBeTruthy());
    expect(v.text()?.value).toBe("edited");
    expect(v.text()?.readOnly).toBe(false);
    expect(v.save()?.disabled).toBe(false);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(v.events).toEqual([]);
    backend.on("PUT", "/api/panel/left/file", { status: 200, body: '{"ok":true}' });
    fireEvent.click(v.save()!);
    await waitFor(() => expect(v.events).toEqual(["saved"]));
    expect(screen.queryByText("Error: disk full")).toBeNull();
  });

  it("opening another file starts clean in its own mode and drops the late answer", async () => {
    backend.on("GET", "/api/panel/left/file", (req) =>
      req.path.includes("slow")
        ? { status: 200, body: '{"path":"s","content":"slow","is_binary":false}', delayMs: 150 }
        : { status: 200, body: '{"path":"f","content":"fast","is_binary":false}' },
    );
    const v = open("/d/slow.txt", "edit");
    v.view.rerender(
      <FileViewer
        side="left"
        path="/d/fast.txt"
        mode="view"
        onClose={() => {}}
        onSaved={() => {}}
      />,
    );
    await waitFor(() => expect(v.text()?.value).toBe("fast"));
    await sleep(250);
    expect(v.text()?.value).toBe("fast");
    expect(v.text()?.readOnly).toBe(true);
  });
});
