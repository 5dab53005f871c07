import { Ellipsis, Folder as FolderIcon, FolderOpen, Layers, Plus } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { ApplicationModel } from "../model";
import FolderDialog, { type FolderDialogKind } from "./FolderDialog";

interface Props {
  model: Pick<ApplicationModel, "notes" | "noteGroups" | "createGroup" | "renameGroup" | "deleteGroup">;
  scope: string;
  notesPageShown: boolean;
  collapsed: boolean;
  /** Selects a scope and shows the notes page. */
  openScope(scope: string): void;
}

interface Menu {
  folderId: string;
  left: number;
  top: number;
}

type Dialog = { kind: FolderDialogKind; folderId?: string } | null;

const withCount = (label: string, count: number) => `${label} (${count})`;

export default function FolderList({ model, scope, notesPageShown, collapsed, openScope }: Props) {
  const [menu, setMenu] = useState<Menu | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const popup = useRef<HTMLDivElement>(null);
  const total = model.notes.length;
  const counts = new Map<string, number>();
  for (const n of model.notes) if (n.groupID) counts.set(n.groupID, (counts.get(n.groupID) ?? 0) + 1);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const press = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (popup.current?.contains(target) || target?.closest?.(".folder-menu-button")) return;
      close();
    };
    document.addEventListener("pointerdown", press, true);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      window.removeEventListener("resize", close);
    };
  }, [menu]);

  const toggleMenu = (folderId: string, button: HTMLElement) => {
    if (menu?.folderId === folderId) return setMenu(null);
    const box = button.getBoundingClientRect();
    setMenu({ folderId, left: box.left, top: box.bottom + 6 });
  };

  const openDialog = (kind: FolderDialogKind, folderId?: string) => {
    setMenu(null);
    setDialog({ kind, folderId });
  };

  const submit = (name: string): boolean => {
    if (!dialog) return true;
    if (dialog.kind === "create") {
      const id = model.createGroup(name);
      if (!id) return false;
      openScope(id);
      return true;
    }
    if (dialog.kind === "rename") return model.renameGroup(dialog.folderId!, name);
    model.deleteGroup(dialog.folderId!);
    if (scope === dialog.folderId) openScope("all");
    return true;
  };

  const dialogFolder = model.noteGroups.find((f) => f.id === dialog?.folderId);

  return (
    <div className={collapsed ? "folder-list collapsed" : "folder-list"}>
      {!collapsed && (
        <div className="sidebar-caption folder-caption">
          <span>THƯ MỤC</span>
          <button type="button" className="icon-button" aria-label="Tạo thư mục" title="Tạo thư mục" onClick={() => openDialog("create")}>
            <Plus size={14} />
          </button>
        </div>
      )}
      <div className="folder-scroll" onScroll={() => setMenu(null)}>
        <button
          type="button"
          className={notesPageShown && scope === "all" ? "folder-entry active" : "folder-entry"}
          title={collapsed ? withCount("Tất cả", total) : "Tất cả ghi chú"}
          onClick={() => openScope("all")}
        >
          <Layers size={17} />
          <span className="entry-label">Tất cả</span>
          <span className="entry-count">{total}</span>
        </button>
        {model.noteGroups.map((folder) => {
          const active = notesPageShown && scope === folder.id;
          const count = counts.get(folder.id) ?? 0;
          const Icon = active ? FolderOpen : FolderIcon;
          const menuOpen = menu?.folderId === folder.id;
          return (
            <div key={folder.id} className={menuOpen ? "folder-row menu-open" : "folder-row"}>
              <button
                type="button"
                className={active ? "folder-entry active" : "folder-entry"}
                title={collapsed ? withCount(folder.name, count) : folder.name}
                onClick={() => openScope(folder.id)}
              >
                <Icon size={17} />
                <span className="entry-label">{folder.name}</span>
                <span className="entry-count">{count}</span>
              </button>
              {!collapsed && (
                <button
                  type="button"
                  className="folder-menu-button"
                  aria-label={"Tùy chọn thư mục " + folder.name}
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  onClick={(e) => toggleMenu(folder.id, e.currentTarget)}
                >
                  <Ellipsis size={15} />
                </button>
              )}
            </div>
          );
        })}
        {collapsed && (
          <button type="button" className="folder-entry" aria-label="Tạo thư mục" title="Tạo thư mục" onClick={() => openDialog("create")}>
            <Plus size={17} />
            <span className="entry-label">Thư mục mới</span>
          </button>
        )}
      </div>
      {/* Placed in window coordinates, so drawn at the document's root like the dialogs. */}
      {menu &&
        createPortal(
          <div ref={popup} className="folder-menu" role="menu" style={{ left: menu.left, top: menu.top }}>
            <button type="button" role="menuitem" onClick={() => openDialog("rename", menu.folderId)}>
              Đổi tên
            </button>
            <button type="button" role="menuitem" className="danger" onClick={() => openDialog("delete", menu.folderId)}>
              Xóa thư mục
            </button>
          </div>,
          document.body,
        )}
      {dialog && (
        <FolderDialog
          kind={dialog.kind}
          initialName={dialog.kind === "rename" ? dialogFolder?.name : ""}
          onSubmit={submit}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}
