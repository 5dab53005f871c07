import { ChevronLeft } from "lucide-react";
import { AccountBadge } from "../account";
import { WORKSPACE_PAGES, type PageKey } from "../app/pages";
import { fileJobRunning, type ApplicationModel } from "../model";
import { themeById, nextTheme, type ThemeId } from "../themes/themes";
import AppLogo from "./AppLogo";
import FolderList from "./FolderList";

interface Props {
  model: ApplicationModel;
  page: PageKey;
  setPage(page: PageKey): void;
  theme: ThemeId;
  toggleTheme(): void;
  collapsed: boolean;
  toggleCollapsed(): void;
  scope: string;
  openScope(scope: string): void;
}

export default function Sidebar(props: Props) {
  const { model, page, setPage, collapsed, scope } = props;
  const next = themeById(nextTheme(props.theme));
  const NextIcon = next.icon;
  const themeLabel = "Chuyển sang giao diện " + next.label;
  const noteCount = model.notes.length;
  const collapseLabel = collapsed ? "Mở rộng thanh điều hướng" : "Thu gọn thanh điều hướng";

  return (
    <aside className={collapsed ? "sidebar glass-sidebar sidebar-collapsed" : "sidebar glass-sidebar"} aria-label="Thanh điều hướng">
      <div className="brand-row">
        <span className="logo-tile">
          <AppLogo size={38} />
        </span>
        <div className="brand-text">
          <span className="brand-name">Quorvane</span>
          <span className="brand-tagline">MEETING INTELLIGENCE</span>
        </div>
        <button type="button" className="theme-button" aria-label={themeLabel} title={themeLabel} onClick={props.toggleTheme}>
          <NextIcon size={17} />
        </button>
      </div>
      <button
        type="button"
        className="collapse-toggle"
        aria-label={collapseLabel}
        title={collapseLabel}
        aria-expanded={!collapsed}
        aria-controls="workspace-navigation"
        onClick={props.toggleCollapsed}
      >
        <ChevronLeft size={15} strokeWidth={2.4} />
      </button>
      <div className="sidebar-caption">KHÔNG GIAN LÀM VIỆC</div>
      <nav id="workspace-navigation" className="page-entries">
        {WORKSPACE_PAGES.map(({ key, label, icon: Icon }) => {
          const active = key === page;
          const title = key === "notes" && collapsed ? `${label} (${noteCount})` : label;
          return (
            <button
              key={key}
              type="button"
              className={active ? "page-entry active" : "page-entry"}
              aria-current={active ? "page" : undefined}
              aria-label={label}
              title={title}
              onClick={() => setPage(key)}
            >
              <Icon size={18} />
              <span className="entry-label">{label}</span>
              {key === "notes" && <span className="entry-count">{noteCount}</span>}
              {key === "file" && fileJobRunning(model.fileJob?.phase) && (
                <span className="busy-dot" role="img" aria-label="Đang dịch file" />
              )}
            </button>
          );
        })}
      </nav>
      <FolderList model={model} scope={scope} notesPageShown={page === "notes"} collapsed={collapsed} openScope={props.openScope} />
      <AccountBadge model={model} compact={collapsed} />
    </aside>
  );
}
