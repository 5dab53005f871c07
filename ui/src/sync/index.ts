// What other features use of note sync and sharing: the engine the application model creates, the
// note header's share and sync buttons and origin badge, the settings card, and the app-wide
// handler of shared-note links.
export { appliedLists, createNoteSyncEngine, type NoteSyncEngine } from "./engine";
export type { SocketConstructor } from "./realtime";
export { default as ShareButton } from "./ShareButton";
export { default as NoteSyncButton } from "./NoteSyncButton";
export { default as OriginBadge } from "./OriginBadge";
export { default as SyncCard } from "./SyncCard";
export { default as SharedNoteLinks } from "./SharedNoteLinks";
