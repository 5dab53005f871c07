// Changes made before the stored notes are known. Each is kept as the lists before and after it
// and replayed on the loaded lists, so that loading never replaces them and they never replace
// the stored notes.
import type { Folder, Note } from "../lib/note-record";
import { acceptableName, nameKey } from "./folders";

export interface Lists {
  notes: Note[];
  groups: Folder[];
}

export interface EarlyChange {
  before: Lists;
  after: Lists;
}

/**
 * The loaded lists with one early change applied: notes and folders it removed are removed, those
 * it changed replace theirs, those it added go in (new notes right after `keepFirst` notes, new
 * folders at the end). A new folder whose name a loaded folder already has is not added; its notes
 * go to that folder instead (`aliases` remembers the swap for later changes).
 */
export function replayChange(
  base: Lists,
  change: EarlyChange,
  isDemo: (n: Note) => boolean,
  aliases: Map<string, string>,
): Lists {
  const { before, after } = change;

  let groups = base.groups;
  const groupsBefore = new Map(before.groups.map((f) => [f.id, f]));
  const groupsAfter = new Set(after.groups.map((f) => f.id));
  groups = groups.filter((f) => !groupsBefore.has(f.id) || groupsAfter.has(f.id));
  for (const folder of after.groups) {
    const old = groupsBefore.get(folder.id);
    if (old === folder) continue;
    const present = groups.some((f) => f.id === folder.id);
    if (!present && old) continue; // changed, but already gone from the loaded lists
    const name = acceptableName(groups, folder.name, present ? folder.id : undefined);
    if (name === null) {
      const same = groups.find((f) => f.id !== folder.id && nameKey(f.name) === nameKey(folder.name));
      if (!present && same) aliases.set(folder.id, same.id);
      continue;
    }
    groups = present ? groups.map((f) => (f.id === folder.id ? folder : f)) : [...groups, folder];
  }

  const regroup = (n: Note): Note => {
    const target = n.groupID ? aliases.get(n.groupID) : undefined;
    return target ? { ...n, groupID: target } : n;
  };
  const notesBefore = new Map(before.notes.filter((n) => !isDemo(n)).map((n) => [n.id, n]));
  const notesAfter = new Set(after.notes.map((n) => n.id));
  let notes = base.notes.filter((n) => isDemo(n) || !notesBefore.has(n.id) || notesAfter.has(n.id));
  const added: Note[] = [];
  for (const note of after.notes) {
    if (isDemo(note)) continue;
    const old = notesBefore.get(note.id);
    if (old === note) continue;
    if (notes.some((n) => n.id === note.id)) notes = notes.map((n) => (n.id === note.id ? regroup(note) : n));
    else if (!old) added.push(regroup(note));
  }
  if (added.length) {
    const head = notes.findIndex((n) => !isDemo(n));
    const at = head < 0 ? notes.length : head;
    notes = [...notes.slice(0, at), ...added, ...notes.slice(at)];
  }
  return { notes, groups };
}
