// The documents model and the background titling as the application model holds them.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { Note } from "../../lib/note-record";
import { createNoteDocuments, type DocumentsDeps, type NoteDocuments } from "./documents-model";
import { createTitling, type TitlingHost } from "./titling";
import type { Bridge } from "../../shell/bridge";

export function useNoteDocuments(deps: DocumentsDeps): NoteDocuments {
  const [controller] = useState(() => createNoteDocuments(deps));
  const statuses = useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
  return useMemo(
    () => ({ statuses, write: controller.write, save: controller.save, remove: controller.remove, dismiss: controller.dismiss }),
    [statuses, controller],
  );
}

/** Titles notes that still carry an automatic title, whenever the list changes (in the application only). */
export function useBackgroundTitling(notes: Note[], enabled: boolean, deps: { commands: Pick<Bridge, "suggestTitle">; host: TitlingHost }) {
  const [titling] = useState(() => createTitling(deps));
  useEffect(() => {
    if (enabled) titling.notesChanged();
  }, [titling, enabled, notes]);
}
