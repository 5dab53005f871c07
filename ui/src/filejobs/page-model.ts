// What the file and link page reads: the controller's state and actions, the notes, the documents
// store and the account.
import type { NoteDocuments } from "../ai";
import type { Note } from "../lib/note-record";
import type { AccountStatus } from "../shell/records";
import type { FileJobActions, FileJobState } from "./controller";

export type FileJobView = FileJobState & FileJobActions;
export type LanguageChoice = FileJobState["language"];

export interface FileJobPageModel {
  fileJob: FileJobView | null;
  notes: Note[];
  noteDocuments: NoteDocuments;
  account: AccountStatus | null;
}
