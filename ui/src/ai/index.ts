// What other features use of the AI panels.
// Documents and summary: the documents model and panel, the summary view, the background titling,
// and the document names and transcript lines the exports and the summary editor use.
export { default as DocumentsPanel, type DocumentsPanelProps } from "./documents/DocumentsPanel";
export { default as SummaryView, type SummaryViewProps } from "./documents/SummaryView";
export { createNoteDocuments, type NoteDocuments, type WriteOptions, type WriterStatus } from "./documents/documents-model";
export { useBackgroundTitling, useNoteDocuments } from "./documents/use-documents";
export { documentTitle, kindLabel, reusableDigest, transcriptLines } from "./documents/kinds";
// Chat: the note chat and live chat models, the note chat panel, image attachments, the quote of a
// selection and the Markdown renderer.
export { CONTINUE_QUESTION, historyFor, IMAGE_QUESTION, LIVE_PRESETS, liveWindow, noteHasContent, QUESTION_MAX, QUOTE_MAX } from "./chat-history";
export type { ChatTurn, LiveEntry } from "./chat-history";
export {
  createLiveChat,
  createNoteChat,
  IDLE_LIVE,
  type AskNote,
  type ChatStatus,
  type LiveChat,
  type LiveChatModel,
  type LiveChatStatus,
  type LiveRequest,
  type LiveSource,
  type NoteChatModel,
} from "./chat-models";
export { useLiveChat, useNoteChat } from "./use-chats";
export { NoteChatPanel, type NoteChatPanelProps } from "./NoteChatPanel";
export { EvidenceList } from "./ChatParts";
export { AttachButton, ImageStrip, ImageTray } from "./ImageTray";
export { convertImage, useImageAttachments, type ImageAttachment, type ImageAttachments } from "./images";
export { quoteFromSelection, type SelectionQuote } from "./quote";
export { MarkdownView, type MarkdownViewProps } from "./markdown";
export { LiveAskIsland, type LiveAskIslandProps } from "./LiveAskIsland";
