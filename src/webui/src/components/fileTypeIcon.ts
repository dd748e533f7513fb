// Generated file-type pictures: a sheet with a folded corner and a short label, coloured by
// category. Each (category, label) pair is built once per page.

export type IconCategory =
  "executable" | "developer" | "media" | "photo" | "document" | "archive" | "configText";

interface Colours {
  sheet: string;
  outline: string;
  corner: string;
  label: string;
}

const kColours: Record<IconCategory, Colours> = {
  executable: { sheet: "#f78f8f", outline: "#c74343", corner: "#ffffff", label: "#ffffff" },
  developer: { sheet: "#bae0bd", outline: "#5e9c76", corner: "#ffffff", label: "#5e9c76" },
  media: { sheet: "#ffeea3", outline: "#ba9b48", corner: "#ffffff", label: "#ba9b48" },
  photo: { sheet: "#869ce8", outline: "#4e64b5", corner: "#ffffff", label: "#ffffff" },
  document: { sheet: "#ffffff", outline: "#c74343", corner: "#ffd9d9", label: "#c74343" },
  archive: { sheet: "#ffc49c", outline: "#a16a4a", corner: "#ffffff", label: "#a16a4a" },
  configText: { sheet: "#dcd5f2", outline: "#8b75a1", corner: "#ffffff", label: "#8b75a1" },
};

const kGroups: [IconCategory, readonly string[], (ext: string) => string][] = [
  [
    "archive",
    ["zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "tbz2", "tbz"],
    (e) => e.toUpperCase(),
  ],
  [
    "document",
    ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx"],
    (e) => e.slice(0, 4).toUpperCase(),
  ],
  [
    "photo",
    ["png", "jpg", "jpeg", "gif", "webp", "svg"],
    (e) => (e === "jpeg" ? "JPG" : e.toUpperCase()),
  ],
  ["photo", ["nef", "cr2", "cr3", "arw", "dng", "raf", "orf", "rw2", "pef"], () => "RAW"],
  [
    "developer",
    ["rs", "js", "ts", "html", "css", "go", "py", "cpp", "c", "h", "cs", "java"],
    (e) => e.slice(0, 4).toUpperCase(),
  ],
  [
    "media",
    ["mp3", "wav", "ogg", "flac", "mp4", "mkv", "avi", "mov"],
    (e) => e.slice(0, 4).toUpperCase(),
  ],
  [
    "configText",
    ["txt", "ini", "conf", "toml", "yaml", "yml", "json"],
    (e) => e.slice(0, 4).toUpperCase(),
  ],
  ["executable", ["apk"], () => "APK"],
  ["executable", ["exe"], () => "EXE"],
  ["developer", ["dll"], () => "DLL"],
];

export interface FileType {
  category: IconCategory;
  label: string;
}

// The category and label of a name, or undefined for the generic file icon.
export function fileType(name: string): FileType | undefined {
  const lower = name.toLowerCase();
  if (lower.endsWith(".tar.gz") || lower.endsWith(".tar.bz2")) {
    return { category: "archive", label: "TAR" };
  }
  const dot = lower.lastIndexOf(".");
  if (dot < 0) return undefined;
  const ext = lower.slice(dot + 1);
  for (const [category, exts, label] of kGroups) {
    if (exts.includes(ext)) return { category, label: label(ext) };
  }
  return undefined;
}

function fontSize(label: string): number {
  if (label.length <= 3) return 19;
  return label.length === 4 ? 15 : 12;
}

export function fileTypeSvg({ category, label }: FileType): string {
  const c = kColours[category];
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 80 80" width="80" height="80">` +
    `<path d="M12.5 4.5H49.5L67.5 22.5V75.5H12.5Z" fill="${c.sheet}" stroke="${c.outline}" stroke-width="3" stroke-linejoin="round"/>` +
    `<path d="M49.5 4.5V22.5H67.5Z" fill="${c.corner}" stroke="${c.outline}" stroke-width="3" stroke-linejoin="round"/>` +
    `<text x="40" y="49" text-anchor="middle" font-family="sans-serif" font-weight="900" font-size="${fontSize(label)}" fill="${c.label}">${label}</text>` +
    `</svg>`
  );
}

const cache = new Map<string, string>();

// A data URL of the picture for `name`, or undefined when the generic icon applies.
export function fileTypeIcon(name: string): string | undefined {
  const type = fileType(name);
  if (!type) return undefined;
  const key = `${type.category}/${type.label}`;
  let url = cache.get(key);
  if (url === undefined) {
    url = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(fileTypeSvg(type))}`;
    cache.set(key, url);
  }
  return url;
}
