// The viewer's pure rules: which files play as media, the file's name, and line endings.

export type MediaKind = "image" | "video" | "audio";

const kMedia: Record<MediaKind, readonly string[]> = {
  image: ["jpg", "jpeg", "png", "gif", "webp", "svg", "bmp", "ico"],
  video: ["mp4", "m4v", "webm", "mov"],
  audio: ["mp3", "ogg", "wav", "flac"],
};

// The part of the path after its last "/", or the whole path when that part is empty.
export function fileNameOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return name === "" ? path : name;
}

// By the lower-cased text after the last dot (the whole name when it has none).
export function mediaKind(name: string): MediaKind | undefined {
  const lower = name.toLowerCase();
  const ext = lower.slice(lower.lastIndexOf(".") + 1);
  for (const kind of ["image", "video", "audio"] as const) {
    if (kMedia[kind].includes(ext)) return kind;
  }
  return undefined;
}

// A text area turns every line ending into LF; a file read with CRLF is written back with CRLF.
export function usesCrlf(text: string): boolean {
  return text.includes("\r\n");
}

export function withLineEndings(text: string, crlf: boolean): string {
  return crlf ? text.replace(/\r\n/g, "\n").replace(/\n/g, "\r\n") : text;
}
