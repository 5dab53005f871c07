// The note menu with its exports, for the notes page.
export { default as NoteMenu } from "./NoteMenu";
