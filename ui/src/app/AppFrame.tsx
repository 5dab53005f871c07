import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import FileJobPage from "../filejobs/FileJobPage";
import Sidebar from "../frame/Sidebar";
import { readKey, writeSwitch } from "../lib/storage";
import InterpreterPage from "../live/InterpreterPage";
import { useApplicationModel } from "../model";
import { HomePage, sendExcludedAppsAtLoad } from "../session";
import SettingsPage from "../settings/SettingsPage";
import { isDesktop } from "../shell/bridge";
import { SharedNoteLinks } from "../sync";
import ChristmasBanner from "../themes/ChristmasBanner";
import { watchDecorations } from "../themes/decoration-pause";
import { pageStartTheme } from "../themes/themes";
import { useTheme } from "../themes/use-theme";
import UpdateBanner from "../updates/UpdateBanner";
import { readSetOfPage } from "../updates/whats-new";
import { shownPage, type PageKey } from "./pages";

const COLLAPSED_KEY = "sidebarCollapsed";
// The notes page brings the rich-text editor, the Markdown renderer and the exports: loaded when first
// shown, so the window's first page does not wait for them.
const NotesPage = lazy(() => import("../notes/page/NotesPage"));
/** Pages that show the model's status line themselves (the settings page shows none). */
const PAGES_WITH_STATUS = new Set<PageKey>(["home", "translate", "notes", "settings"]);

// The main window's page: the sidebar and the stage with its decorations, banners and the current
// workspace page. Pages of subsystems that are not part of this build leave their slot empty.
export default function AppFrame() {
  const [start] = useState(() => {
    const s = pageStartTheme();
    readSetOfPage(s.hadStoredTheme); // as the storage was before the theme was first written
    return s;
  });
  const model = useApplicationModel();
  const themes = useTheme(start);
  const [page, setPageState] = useState<PageKey>("home");
  const [scope, setScope] = useState("all");
  const [collapsed, setCollapsed] = useState(() => readKey(COLLAPSED_KEY) === "true");
  // The note a shared link brought in, for the notes page to show.
  const [openNoteId, setOpenNoteId] = useState<string | null>(null);

  const setPage = useCallback((key: string) => setPageState(shownPage(key)), []);
  const openScope = useCallback((s: string) => {
    setScope(s);
    setPageState("notes");
  }, []);

  const openNote = useCallback((id: string) => {
    setOpenNoteId(id);
    setPageState("notes");
  }, []);

  const toggleCollapsed = () =>
    setCollapsed((c) => {
      writeSwitch(COLLAPSED_KEY, !c);
      return !c;
    });

  // The decorations rest while the window is hidden or long without focus.
  useEffect(() => watchDecorations(), []);

  // The applications left out of system audio are remembered here; the native side starts each run
  // with none, so it is told once at load.
  useEffect(() => sendExcludedAppsAtLoad(), []);

  // A meeting being saved as a note opens the notes page on its folder.
  useEffect(() => {
    if (!model.savingNoteID) return;
    setScope(model.savingNoteGroupID || "all");
    setPageState("notes");
  }, [model.savingNoteID, model.savingNoteGroupID]);

  // A scope naming no existing folder falls back to all notes.
  useEffect(() => {
    if (scope !== "all" && !model.noteGroups.some((f) => f.id === scope)) setScope("all");
  }, [scope, model.noteGroups]);

  const busy = model.meetingActive || model.capturing || !!model.savingNoteID;

  return (
    <div className="app-shell">
      <Sidebar
        model={model}
        page={page}
        setPage={setPage}
        theme={themes.theme}
        toggleTheme={themes.toggleTheme}
        collapsed={collapsed}
        toggleCollapsed={toggleCollapsed}
        scope={scope}
        openScope={openScope}
      />
      <main className="main-stage">
        <div className="atmosphere" aria-hidden="true">
          <span className="orb orb-blue" />
          <span className="orb orb-pink" />
          <span className="orb orb-lilac" />
          <span className="sleigh" />
        </div>
        <div className="top-banners">
          <UpdateBanner busy={busy} />
          {themes.bannerTheme && (
            <ChristmasBanner previous={themes.bannerTheme} setTheme={themes.setTheme} keep={themes.dismissBanner} />
          )}
        </div>
        <div className="page-stage" key={page} data-page={page} data-open-note={page === "notes" ? (openNoteId ?? undefined) : undefined}>
          {page === "home" && <HomePage model={model} setPage={setPage} />}
          {page === "notes" && (
            <Suspense fallback={null}>
              <NotesPage model={model} scope={scope} openNoteId={openNoteId} />
            </Suspense>
          )}
          {page === "translate" && <InterpreterPage model={model} />}
          {page === "file" && <FileJobPage model={model} openNote={openNote} />}
          {page === "settings" && <SettingsPage model={model} theme={themes.theme} setTheme={themes.setTheme} />}
          {model.status && !PAGES_WITH_STATUS.has(page) && (
            <p className="frame-status" role="status">
              {model.status}
            </p>
          )}
        </div>
      </main>
      {isDesktop && <SharedNoteLinks engine={model.sync} notes={model.notes} onOpenNote={openNote} />}
    </div>
  );
}
