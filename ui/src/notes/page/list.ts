// The notes list as the page shows it: scope, search, order, day groups and calendar counts, and the
// selection rules of the selection mode. Pure functions, so the page only holds state.
import type { Folder, Note } from "../../lib/note-record";
import { DEMO_NOTE_ID } from "../note-model";
import { dayKey, fold, hourMinute, inScope } from "../text-forms";

// ---- search -----------------------------------------------------------------------------------------

// A note's searchable text, folded. Folding re-normalises every character, which over a thousand long
// meetings costs far more than the search itself; notes are replaced, never changed in place, so the
// note object is the cache key and an edited note is folded again on its own.
const foldedText = new WeakMap<Note, string>();

function searchText(note: Note): string {
  let text = foldedText.get(note);
  if (text === undefined) {
    text = fold(
      [
        note.title ?? "",
        note.summary ?? "",
        note.summaryMarkdown ?? note.structuredSummary?.tldr ?? "",
        note.transcript ?? "",
        ...(Array.isArray(note.documents) ? note.documents : []).map((d) => (typeof d?.markdown === "string" ? d.markdown : "")),
      ].join("\n"),
    );
    foldedText.set(note, text);
  }
  return text;
}

/**
 * Folds the notes' texts ahead of the first search, in slices short enough not to hold up the page;
 * already folded notes cost a lookup. Returns the function that stops it.
 */
export function warmSearch(notes: readonly Note[], sliceMs = 8): () => void {
  let next = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const slice = () => {
    const end = performance.now() + sliceMs;
    while (next < notes.length && performance.now() < end) searchText(notes[next++]);
    if (next < notes.length) timer = setTimeout(slice, 0);
  };
  timer = setTimeout(slice, 0);
  return () => clearTimeout(timer);
}

/** Whether the note holds every word of the query, accents and letter case ignored. */
export function searchMatcher(query: string): (note: Note) => boolean {
  const words = fold(query)
    .split(/\s+/)
    .filter((w) => w !== "");
  if (words.length === 0) return () => true;
  return (note) => {
    const text = searchText(note);
    return words.every((w) => text.includes(w));
  };
}

// ---- list, days, calendar ------------------------------------------------------------------------------

// Creation times, read once per note object like the folded texts: a keystroke re-sorts the list.
const createdTimes = new WeakMap<Note, number>();

function createdMs(note: Note): number {
  let at = createdTimes.get(note);
  if (at === undefined) {
    const t = typeof note.createdAt === "string" ? Date.parse(note.createdAt) : Number.NaN;
    at = Number.isNaN(t) ? -Infinity : t;
    createdTimes.set(note, at);
  }
  return at;
}

// The notes newest first, sorted once per list: the model replaces the list on every change, and
// keystrokes in the search field only filter it.
const newestFirst = new WeakMap<readonly Note[], Note[]>();

function sortedNotes(notes: readonly Note[]): Note[] {
  let sorted = newestFirst.get(notes);
  if (!sorted) {
    sorted = notes
      .map((note, i) => ({ note, at: createdMs(note), i }))
      .sort((a, b) => b.at - a.at || a.i - b.i)
      .map((e) => e.note);
    newestFirst.set(notes, sorted);
  }
  return sorted;
}

/** The scope's notes that match the search, newest first. */
export function listedNotes(notes: readonly Note[], scope: string, folders: readonly Folder[], query: string): Note[] {
  const matches = searchMatcher(query);
  return sortedNotes(notes).filter((n) => inScope(n, scope, folders as Folder[]) && matches(n));
}

export function dayCounts(notes: readonly Note[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const n of notes) {
    const key = dayKey(n.createdAt);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return counts;
}

export interface DayGroup {
  key: string;
  notes: Note[];
}

/** Consecutive notes of one day form a group. */
export function dayGroups(notes: readonly Note[]): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const n of notes) {
    const key = dayKey(n.createdAt);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.notes.push(n);
    else groups.push({ key, notes: [n] });
  }
  return groups;
}

/** The calendar's shade of a day: none, one note, two or three, four or more. */
export const dayLevel = (count: number): 0 | 1 | 2 | 3 => (count <= 0 ? 0 : count === 1 ? 1 : count <= 3 ? 2 : 3);

export interface Month {
  year: number;
  /** 0 to 11 */
  month: number;
}

export const monthOf = (key: string): Month | undefined => {
  const m = /^(\d{4})-(\d{2})-\d{2}$/.exec(key);
  return m ? { year: Number(m[1]), month: Number(m[2]) - 1 } : undefined;
};

export const shiftMonth = ({ year, month }: Month, by: number): Month => {
  const d = new Date(year, month + by, 1);
  return { year: d.getFullYear(), month: d.getMonth() };
};

/** A month's grid: blank cells before the 1st (weeks start on Monday), then the day keys. */
export function monthGrid({ year, month }: Month): { blanks: number; days: string[] } {
  const first = new Date(year, month, 1);
  const length = new Date(year, month + 1, 0).getDate();
  const days: string[] = [];
  for (let d = 1; d <= length; d++) days.push(dayKey(new Date(year, month, d)));
  return { blanks: (first.getDay() + 6) % 7, days };
}

export function notesInMonth(counts: Map<string, number>, { year, month }: Month): number {
  const prefix = `${String(year).padStart(4, "0")}-${String(month + 1).padStart(2, "0")}-`;
  let total = 0;
  for (const [key, n] of counts) if (key.startsWith(prefix)) total += n;
  return total;
}

// ---- rows ----------------------------------------------------------------------------------------------

export const isDemoNote = (note: Note): boolean => note.isDemo === true || note.id === DEMO_NOTE_ID;

/** The demo note and a note being saved cannot be picked or deleted. */
export const isDeletable = (note: Note): boolean => !isDemoNote(note) && !note.saving;

export function rowMeta(note: Note): string {
  const parts: string[] = [];
  const duration = typeof note.duration === "number" && Number.isFinite(note.duration) ? note.duration : 0;
  if (duration >= 60) parts.push(`${Math.round(duration / 60)} phút`);
  const documents = Array.isArray(note.documents) ? note.documents.length : 0;
  if (documents > 0) parts.push(`${documents} bài AI viết`);
  return parts.join(" · ");
}

export const rowTime = (note: Note): string => hourMinute(note.createdAt) ?? "";

/** A note made on the page and left as it was: default title, nothing written. */
export function isUntouched(note: Note): boolean {
  const summary = note.summaryMarkdown ?? note.summary ?? "";
  return note.title === "Ghi chú mới" && summary.trim() === "";
}

// ---- selection mode ------------------------------------------------------------------------------------

/**
 * A click in selection mode: toggles the clicked note; with shift and a previous click in the list,
 * every deletable note between the two (inclusive) takes the clicked note's new state.
 */
export function clickSelection(
  visible: readonly Note[],
  selected: ReadonlySet<string>,
  anchor: string | null,
  clicked: string,
  shift: boolean,
): Set<string> {
  const next = new Set(selected);
  const on = !selected.has(clicked);
  const to = visible.findIndex((n) => n.id === clicked);
  const from = shift && anchor !== null ? visible.findIndex((n) => n.id === anchor) : -1;
  if (from < 0 || to < 0) {
    if (on) next.add(clicked);
    else next.delete(clicked);
    return next;
  }
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  for (const n of visible.slice(lo, hi + 1)) {
    if (!isDeletable(n)) continue;
    if (on) next.add(n.id);
    else next.delete(n.id);
  }
  return next;
}

/** "Chọn tất cả" / "Chọn cả ngày": select the deletable notes, or deselect them when all are selected. */
export function toggleAll(selected: ReadonlySet<string>, notes: readonly Note[]): Set<string> {
  const ids = notes.filter(isDeletable).map((n) => n.id);
  const next = new Set(selected);
  const all = ids.length > 0 && ids.every((id) => selected.has(id));
  for (const id of ids) {
    if (all) next.delete(id);
    else next.add(id);
  }
  return next;
}

export const allSelected = (selected: ReadonlySet<string>, notes: readonly Note[]): boolean => {
  const ids = notes.filter(isDeletable).map((n) => n.id);
  return ids.length > 0 && ids.every((id) => selected.has(id));
};
