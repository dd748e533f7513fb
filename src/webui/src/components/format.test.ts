import { describe, expect, it } from "vitest";

import { fileType, fileTypeIcon, fileTypeSvg } from "./fileTypeIcon";
import { formatSize } from "./format";

describe("formatSize", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [5368709120, "5.0 GB"],
    [1024 ** 5, "1024.0 TB"],
  ])("%j gives %j", (bytes, want) => {
    expect(formatSize(bytes)).toBe(want);
  });
});

describe("fileType", () => {
  it.each([
    ["a.tar.gz", "archive", "TAR"],
    ["A.TAR.BZ2", "archive", "TAR"],
    ["x.tgz", "archive", "TGZ"],
    ["photo.JPEG", "photo", "JPG"],
    ["raw.cr3", "photo", "RAW"],
    ["deck.pptx", "document", "PPTX"],
    ["main.java", "developer", "JAVA"],
    ["song.flac", "media", "FLAC"],
    ["conf.yaml", "configText", "YAML"],
    ["app.apk", "executable", "APK"],
    ["lib.dll", "developer", "DLL"],
  ])("%s is %s %s", (name, category, label) => {
    expect(fileType(name)).toEqual({ category, label });
  });
  it.each(["Makefile", "x.unknown", "trailing."])("%s gets the generic icon", (name) => {
    expect(fileType(name)).toBeUndefined();
    expect(fileTypeIcon(name)).toBeUndefined();
  });
  it.each([
    ["ZIP", 'font-size="19"'],
    ["JAVA", 'font-size="15"'],
  ])("label %s is drawn at its size", (label, size) => {
    expect(fileTypeSvg({ category: "archive", label })).toContain(size);
  });
  it("builds each category and label once", () => {
    const a = fileTypeIcon("one.zip");
    expect(a).toMatch(/^data:image\/svg\+xml/);
    expect(fileTypeIcon("two.ZIP")).toBe(a);
  });
});
