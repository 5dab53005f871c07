// What other features use of the notes: the demo note, new ids and notes, and the restored draft.
export { DEMO_NOTE_ID, demoNote, newId } from "./note-model";
export { emptyNote, restoredDraft } from "./text-forms";
