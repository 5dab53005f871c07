// What other features use of the notes: the demo note, new ids and notes, the restored draft, and the
// forms the recording session builds its notes, drafts and summaries with, and the Markdown summary
// forms the interchange record compares against, and the subtitle export of a note.
export { DEMO_NOTE_ID, demoNote, emptyStructuredSummary, newId, PRESET_QUESTIONS } from "./note-model";
export {
  automaticMeetingTitle,
  displayTitle,
  emptyNote,
  formatDate,
  interpreterNote,
  meetingNote,
  noteKind,
  parseEvidenceTarget,
  plainToMarkdown,
  restoredDraft,
  segmentFromEntry,
  segmentTimes,
  shortDateTime,
  structuredToMarkdown,
  structuredToPlainText,
  summaryAsMarkdown,
  summaryAsPlainText,
  transcriptExcerpt,
} from "./text-forms";
export { lineTranslations, offersSubtitles, offersTranslatedSubtitles, SUBTITLE_MODES, subtitleFileName, subtitles, type SubtitleMode } from "./subtitles";
