// The terminal emulator of a panel's pane: xterm.js with its fit addon, and the copy and paste
// keys that a terminal cannot leave to the browser.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";

// The page's monospace font first, then the usual ones of each system. Written out, not as the
// page's CSS variable: the emulator measures its cell on a canvas, where a variable means
// nothing, and a cell measured in another font than the one drawn cuts the glyphs off.
export const kTerminalFontFamily =
  '"JetBrains Mono", "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace';

export const kTerminalOptions: ITerminalOptions = {
  fontFamily: kTerminalFontFamily,
  fontSize: 15,
  fontWeight: 500,
  lineHeight: 1.2,
  cursorBlink: true,
  theme: { background: "#0e0f11", foreground: "#e6e6e6", cursor: "#e6e6e6" },
};

export interface Emulator {
  terminal: Terminal;
  fit: FitAddon;
}

// Creates the emulator inside `host` and fits it to the host's size.
export function openEmulator(host: HTMLElement): Emulator {
  const terminal = new Terminal(kTerminalOptions);
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  try {
    terminal.open(host);
  } catch (err) {
    terminal.dispose();
    throw err;
  }
  try {
    fit.fit();
  } catch {
    // A host without a size yet is fitted again by the size watch.
  }
  return { terminal, fit };
}

// Waits for the terminal's font, so the first fit measures the glyphs the terminal will draw.
// A failed load, or a browser without font loading, goes on all the same.
export async function waitForTerminalFont(doc: Document = document): Promise<void> {
  try {
    await (doc.fonts as FontFaceSet | undefined)?.load('500 14px "JetBrains Mono"');
  } catch {
    // Drawn in the fallback font.
  }
}

export type ClipboardAction = "copy" | "paste" | null;

export interface KeyLike {
  ctrlKey: boolean;
  shiftKey: boolean;
  code: string;
}

// Ctrl+Shift with the physical C or V key copies or pastes; every other key is the shell's,
// Ctrl+C alone included.
export function clipboardAction(e: KeyLike): ClipboardAction {
  if (!e.ctrlKey || !e.shiftKey) return null;
  if (e.code === "KeyC") return "copy";
  if (e.code === "KeyV") return "paste";
  return null;
}

export interface TextClipboard {
  readText(): Promise<string>;
  writeText(text: string): Promise<void>;
}

const ignore = () => {};

// Installs the copy and paste keys. Neither key reaches the shell, with or without a selection;
// a clipboard that refuses, or is missing (a page served over plain http), is ignored.
export function installClipboardKeys(
  terminal: Terminal,
  clipboard: () => TextClipboard | undefined,
): void {
  terminal.attachCustomKeyEventHandler((e) => {
    const action = clipboardAction(e);
    if (action === null) return true;
    if (e.type !== "keydown") return false;
    if (action === "copy") {
      if (!terminal.hasSelection()) return false;
      e.preventDefault();
      try {
        clipboard()?.writeText(terminal.getSelection()).catch(ignore);
      } catch {
        // Refused.
      }
      return false;
    }
    e.preventDefault();
    try {
      clipboard()
        ?.readText()
        .then((text) => {
          if (text !== "") terminal.paste(text);
        })
        .catch(ignore);
    } catch {
      // Refused.
    }
    return false;
  });
}
