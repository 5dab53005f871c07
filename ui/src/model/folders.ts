// Folder rules of the application model: names are trimmed and must differ, after locale
// lower-casing, from every other folder's name.
import type { Folder, Note } from "../lib/note-record";

const key = (name: string) => name.trim().toLocaleLowerCase();

/** The trimmed name when it is acceptable for the folder `selfId` (none for a new folder), else null. */
export function acceptableName(folders: readonly Folder[], name: string, selfId?: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return null;
  if (folders.some((f) => f.id !== selfId && key(f.name) === key(trimmed))) return null;
  return trimmed;
}

/** The notes with the folder's notes moved out of it, and the folders without it. */
export function withoutFolder(notes: readonly Note[], folders: readonly Folder[], id: string) {
  return {
    notes: notes.map((n) => (n.groupID === id ? { ...n, groupID: null } : n)),
    folders: folders.filter((f) => f.id !== id),
  };
}
