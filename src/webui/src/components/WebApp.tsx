// The application root: the window with its header and the two panels side by side.
// The panels' contents, the function-key bar and the dialogs join as they are built.
import { useState } from "react";

import type { PanelSide } from "../api/types";

export type Theme = "light" | "dark";

// The page's query parameter theme=light starts the light theme; anything else is dark.
export function initialTheme(search: string): Theme {
  return new URLSearchParams(search).get("theme") === "light" ? "light" : "dark";
}

export interface WebAppProps {
  embedded?: boolean;
}

const kSides: readonly PanelSide[] = ["left", "right"];

export function WebApp({ embedded = false }: WebAppProps) {
  const [theme] = useState<Theme>(() => initialTheme(window.location.search));
  const [activeSide, setActiveSide] = useState<PanelSide>("left");

  const windowClass = [
    "app-window",
    theme === "light" ? "light-theme" : "",
    embedded ? "embedded" : "",
  ]
    .filter(Boolean)
    .join(" ");

  return (
    <div className={windowClass}>
      <header className="window-header">
        <div className="header-left" />
        <div className="header-title">Ombrel - Dual-Pane File Manager</div>
        <div className="header-right" />
      </header>
      <div className="panels-container">
        {kSides.map((side) => (
          <section
            key={side}
            className={side === activeSide ? "panel active" : "panel"}
            data-side={side}
            onClick={() => setActiveSide(side)}
          />
        ))}
      </div>
    </div>
  );
}
