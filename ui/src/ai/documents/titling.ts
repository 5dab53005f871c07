// Titles for saved notes that still carry the automatic "Cuộc họp · {time}" title: from the
// summary's own title, else suggested from the transcript. Each note is tried once per page load,
// and a failed suggestion stops the titling until the page is loaded again.
import type { Note } from "../../lib/note-record";
import { DEMO_NOTE_ID, displayTitle, noteKind, transcriptExcerpt } from "../../notes";
import type { Bridge } from "../../shell/bridge";

const BATCH = 8;
const AUTOMATIC_SHOWN = new Set(["Cuộc họp chưa đặt tên", "Phiên dịch chưa đặt tên"]);

/** True while the title is still the automatic one a recording gave the note. */
export function hasAutomaticTitle(note: Note): boolean {
  const title = typeof note.title === "string" ? note.title.trim() : "";
  const shown = displayTitle(note);
  return title !== "" && shown !== title && AUTOMATIC_SHOWN.has(shown);
}

export interface TitlingHost {
  notes(): Note[];
  setNotes(notes: Note[]): void;
}

export interface Titling {
  /** Call whenever the note list changed; starts a run unless one is active or titling stopped. */
  notesChanged(): void;
}

export function createTitling(deps: { commands: Pick<Bridge, "suggestTitle">; host: TitlingHost }): Titling {
  const tried = new Set<string>();
  let running = false;
  let stopped = false;

  const candidates = () =>
    deps.host
      .notes()
      .filter((n) => !n.isDemo && n.id !== DEMO_NOTE_ID && !n.saving && !tried.has(n.id) && hasAutomaticTitle(n));

  // A note titled by the user or a recording meanwhile keeps its title.
  const store = (titles: Map<string, string>) => {
    if (titles.size === 0) return;
    let changed = false;
    const next = deps.host.notes().map((n) => {
      const title = titles.get(n.id);
      if (title === undefined || !hasAutomaticTitle(n)) return n;
      changed = true;
      return { ...n, title, source: noteKind(n) };
    });
    titles.clear();
    if (changed) deps.host.setNotes(next);
  };

  async function run() {
    const titles = new Map<string, string>();
    const list = candidates();
    for (const note of list) {
      tried.add(note.id);
      let title = typeof note.structuredSummary?.title === "string" ? note.structuredSummary.title.trim() : "";
      if (title === "") {
        const excerpt = transcriptExcerpt(note);
        if (excerpt === "") continue;
        try {
          title = (await deps.commands.suggestTitle(excerpt)).trim();
        } catch {
          for (const n of list) tried.add(n.id);
          stopped = true;
          break;
        }
      }
      if (title === "") continue;
      titles.set(note.id, title);
      if (titles.size >= BATCH) store(titles);
    }
    store(titles);
  }

  function notesChanged() {
    if (running || stopped) return;
    if (candidates().length === 0) return;
    running = true;
    void run().finally(() => {
      running = false;
      // Notes that arrived during the run are not left waiting for the next change.
      notesChanged();
    });
  }

  return { notesChanged };
}
