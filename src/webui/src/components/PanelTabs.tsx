// The tab strip of a panel: its tabs, the source menu of the active tab and the add-tab button.
import type { MouseEvent, Ref } from "react";

import type { ApiDrive, ApiLevel, ApiTab } from "../api/types";
import { t } from "../i18n/messages";
import { menuSections } from "../state/panel";
import { DriveIcon, FolderIcon, StarFilledIcon, StarIcon } from "./icons";

export interface PanelTabsProps {
  tabs: readonly ApiTab[];
  activeTab: number;
  levels: readonly ApiLevel[];
  drives: readonly ApiDrive[];
  current: ApiDrive | undefined;
  favoritesOnly: boolean;
  menuOpen: boolean;
  wrapRef: Ref<HTMLDivElement>;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onSwitchTab: (id: number) => void;
  onCloseTab: (id: number) => void;
  onAddTab: () => void;
  onPickSource: (drive: ApiDrive) => void;
  onToggleFavorite: (key: string) => void;
}

// Buttons of the strip act on their own panel without making it the active one.
const stop = (fn: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  fn();
};

function ActiveTabFace({
  levels,
  current,
  title,
}: {
  levels: readonly ApiLevel[];
  current: ApiDrive | undefined;
  title: string;
}) {
  const first = levels[0];
  if (first?.label) {
    return (
      <>
        <DriveIcon icon={first.icon} size={14} />
        <span className="panel-tab-title">{first.label}</span>
      </>
    );
  }
  if (current) {
    return (
      <>
        <DriveIcon icon={current.icon} size={14} />
        <span className="panel-tab-title">{current.name}</span>
      </>
    );
  }
  return (
    <>
      <FolderIcon size={14} />
      <span className="panel-tab-title">{title}</span>
    </>
  );
}

export function PanelTabs(props: PanelTabsProps) {
  const { tabs, activeTab, menuOpen } = props;
  const several = tabs.length > 1;
  const sections = menuSections(props.drives, props.favoritesOnly, props.current);

  return (
    <div className="panel-tabs">
      <div className="panel-tabs-wrap" ref={props.wrapRef}>
        {tabs.map((tab) => {
          const active = tab.id === activeTab;
          const eject = several && (
            <span
              className="tab-eject"
              title={t("webhelm.close_tab")}
              onClick={stop(() => {
                props.onCloseMenu();
                props.onCloseTab(tab.id);
              })}
            >
              ×
            </span>
          );
          if (!active) {
            return (
              <button
                key={tab.id}
                type="button"
                className="panel-tab"
                title={tab.title}
                onClick={stop(() => props.onSwitchTab(tab.id))}
              >
                <span className="panel-tab-title">{tab.title}</span>
                {eject}
              </button>
            );
          }
          return (
            <button
              key={tab.id}
              type="button"
              className={menuOpen ? "panel-tab active active-dropdown" : "panel-tab active"}
              onClick={stop(props.onToggleMenu)}
            >
              <ActiveTabFace levels={props.levels} current={props.current} title={tab.title} />
              <span className="panel-tab-chevron">▼</span>
              {eject}
            </button>
          );
        })}
        {menuOpen && (
          <div className="dropdown-menu source-menu">
            {sections.map((section, i) => (
              <div key={section.section} className="dropdown-section">
                {i > 0 && <div className="dropdown-divider" />}
                {section.drives.map((d) => {
                  const cls = [
                    "dropdown-item",
                    d === props.current ? "active" : "",
                    d.is_online ? "" : "offline",
                  ]
                    .filter(Boolean)
                    .join(" ");
                  return (
                    <div
                      key={d.key}
                      className={cls}
                      title={d.subtitle}
                      aria-disabled={d.is_online ? undefined : true}
                      onClick={stop(() => {
                        props.onCloseMenu();
                        if (d.is_online) props.onPickSource(d);
                      })}
                    >
                      <DriveIcon icon={d.icon} size={16} />
                      <span className="dropdown-item-name">{d.name}</span>
                      <span
                        className={d.is_favorite ? "dropdown-star favorite" : "dropdown-star"}
                        title={d.is_favorite ? "Remove from favorites" : "Add to favorites"}
                        onClick={stop(() => props.onToggleFavorite(d.key))}
                      >
                        {d.is_favorite ? <StarFilledIcon size={14} /> : <StarIcon size={14} />}
                      </span>
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
        )}
      </div>
      <button
        type="button"
        className="add-tab-btn"
        title={t("webhelm.new_tab")}
        onClick={stop(props.onAddTab)}
      >
        +
      </button>
    </div>
  );
}
