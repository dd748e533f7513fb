// The panel's levels as a clickable trail: the source first, then folders and archives.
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
              className={level.is_archive ? "breadcrumb-separator archive" : "breadcrumb-separator"}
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
    </div>
  );
}
