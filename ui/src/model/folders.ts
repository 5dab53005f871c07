// Folder rules of the application model: names are trimmed and must differ, after locale
// lower-casing, from every other folder's name. Names are compared and kept in composed Unicode
// (NFC): some Vietnamese input methods type a base letter followed by combining marks, which looks
// the same as the composed letter but would otherwise count as another name.
import type { Folder, Note } from "../lib/note-record";

/** What two folder names are compared by. */
export const nameKey = (name: string) => name.normalize("NFC").trim().toLocaleLowerCase();

/** The trimmed, composed name when it is acceptable for the folder `selfId` (none for a new folder), else null. */
export function acceptableName(folders: readonly Folder[], name: string, selfId?: string): string | null {
  const trimmed = name.normalize("NFC").trim();
  if (!trimmed) return null;
  if (folders.some((f) => f.id !== selfId && nameKey(f.name) === nameKey(trimmed))) return null;
  return trimmed;
}

/** The notes with the folder's notes moved out of it, and the folders without it. */
export function withoutFolder(notes: readonly Note[], folders: readonly Folder[], id: string) {
  return {
    notes: notes.map((n) => (n.groupID === id ? { ...n, groupID: null } : n)),
    folders: folders.filter((f) => f.id !== id),
  };
}
