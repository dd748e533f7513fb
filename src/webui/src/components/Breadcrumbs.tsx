// The panel's levels as a clickable trail: the source first, then folders and archives. When the
// trail is wider than its box, its start is cut off behind an ellipsis so the current folder
// stays in view.
import { useLayoutEffect, useRef, useState } from "react";

import type { ApiLevel } from "../api/types";
import { t } from "../i18n/messages";
import { DriveIcon, FolderIcon, HomeIcon, StartIcon } from "./icons";

export interface BreadcrumbsProps {
  levels: readonly ApiLevel[];
  onBreadcrumb: (index: number) => void;
  onStart?: () => void;
}

export function Breadcrumbs({ levels, onBreadcrumb, onStart }: BreadcrumbsProps) {
  const last = levels.length - 1;
  const first = levels[0];
  const box = useRef<HTMLDivElement>(null);
  const trail = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const measure = () => {
      const b = box.current;
      const tr = trail.current;
      if (b && tr) setCut(tr.offsetWidth > b.clientWidth + 1);
    };
    measure();
    if (typeof ResizeObserver === "undefined" || !box.current) return;
    const observer = new ResizeObserver(measure);
    observer.observe(box.current);
    if (trail.current) observer.observe(trail.current);
    return () => observer.disconnect();
  }, [levels]);
  return (
    <div className="breadcrumbs">
      {onStart && (
        <button
          type="button"
          className="breadcrumb-home breadcrumb-start"
          title={t("webhelm.panel_start")}
          onClick={onStart}
        >
          <StartIcon size={14} />
        </button>
      )}
      {cut && <span className="breadcrumb-cut">…</span>}
      <div className={cut ? "breadcrumb-box cut" : "breadcrumb-box"} ref={box}>
        <span className="breadcrumb-trail" ref={trail}>
          {first === undefined ? (
            <span className="breadcrumb-root dim">
              <HomeIcon size={14} />
              {t("fm.root_tooltip")}
            </span>
          ) : (
            <span className="breadcrumb-home" onClick={() => onBreadcrumb(0)}>
              {first.label ? (
                <>
                  <DriveIcon icon={first.icon} size={14} />
                  <span className="star-colour">{first.label}</span>
                </>
              ) : (
                <HomeIcon size={14} />
              )}
            </span>
          )}
          {levels.slice(1).map((level, i) => {
            const index = i + 1;
            const isLast = index === last;
            const cls = [
              "breadcrumb-item",
              level.is_archive ? "archive" : "folder",
              isLast ? "last" : "",
            ]
              .filter(Boolean)
              .join(" ");
            return (
              <span key={index} className="breadcrumb-step">
                <span
                  className={
                    level.is_archive ? "breadcrumb-separator archive" : "breadcrumb-separator"
                  }
                >
                  {level.is_archive ? "⊞" : "/"}
                </span>
                <span className={cls} onClick={isLast ? undefined : () => onBreadcrumb(index)}>
                  {!level.is_archive && <FolderIcon size={12} className="crumb-folder" />}
                  {level.name}
                </span>
              </span>
            );
          })}
        </span>
      </div>
    </div>
  );
}
