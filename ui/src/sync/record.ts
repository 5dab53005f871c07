// The note as it travels between devices and into share links: one JSON object tagged
// "quorvane.note/1", in a vocabulary of its own that phones and the share page read too. What this
// program does not understand is kept on the note (`syncCarry`) and written back unchanged, so a
// note passing through this device loses nothing another client put in it.
import type { ChatMessage, Folder, Note, NoteKind, TranscriptSegment, TranslationParagraph } from "../lib/note-record";
import { plainToMarkdown, segmentTimes, structuredToMarkdown, summaryAsMarkdown } from "../notes";

export { canonicalJson, fingerprint } from "./canonical";
export { type MemberHashes, memberHashes, mergeRecords } from "./record-merge";

export const RECORD_FORMAT = "quorvane.note/1";

export type NoteRecord = { [key: string]: unknown };

type RecordObject = { [key: string]: unknown };

const RECORD_KEYS = new Set([
  "format",
  "id",
  "title",
  "titleAuto",
  "createdAt",
  "editedAt",
  "duration",
  "kind",
  "origin",
  "folder",
  "summary",
  "transcriptText",
  "lines",
  "documents",
  "chat",
  "extras",
]);
const LINE_KEYS = new Set(["id", "start", "end", "text", "speaker", "translation", "audio", "raw", "speakerProvisional", "timestamp"]);
// "photos" is written but not read: the count travels with the unknown members, the images never do.
const CHAT_KEYS = new Set(["id", "role", "text", "createdAt", "evidence", "followUps", "quote", "incomplete"]);
const KINDS: ReadonlySet<string> = new Set<NoteKind>(["meeting", "translate", "file", "link", "manual"]);
const THIS_CLIENT = "desktop";

const isObject = (value: unknown): value is RecordObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const number = (value: unknown): number | undefined => (typeof value === "number" ? value : undefined);
const isEmpty = (object: object): boolean => Object.keys(object).length === 0;

// Sets a member whose key came from outside ("__proto__" must stay an ordinary member).
function put(target: RecordObject, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

// Undefined members are never written.
function set(target: RecordObject, key: string, value: unknown): void {
  if (value !== undefined) target[key] = value;
}

function ownObject(map: unknown, key: string): RecordObject | undefined {
  return isObject(map) && Object.hasOwn(map, key) && isObject(map[key]) ? map[key] : undefined;
}

function unknownMembers(object: RecordObject, known: Set<string>): RecordObject {
  const rest: RecordObject = {};
  for (const key of Object.keys(object)) if (!known.has(key)) put(rest, key, object[key]);
  return rest;
}

// The wall-clock text of a time in seconds, as the note model writes segment timestamps.
function isoText(seconds: number): string | undefined {
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}

// Line offsets count from the note's creation, or from its first segment when that is not a date.
function baseTime(note: Note): number {
  const created = Date.parse(note.createdAt) / 1000;
  if (Number.isFinite(created)) return created;
  return note.transcriptSegments?.[0]?.startedAt ?? 0;
}

// One paragraph per translated line: what the translations are when nothing else was kept.
function impliedParagraphs(lines: readonly RecordObject[]): TranslationParagraph[] {
  return lines
    .filter((line) => typeof line.translation === "string")
    .map((line) => ({ entryIds: [line.id as string], text: line.translation as string }));
}

// The Markdown the note itself would produce, with no edited Markdown of its own.
function generatedMarkdown(note: Note): string {
  if (note.structuredSummary) return structuredToMarkdown(note.structuredSummary, segmentTimes(note.transcriptSegments));
  return plainToMarkdown(note.summary);
}

function lineOf(segment: TranscriptSegment, base: number, translation: string | undefined, carried: RecordObject | undefined): RecordObject {
  const line: RecordObject = { ...carried };
  line.id = segment.id;
  line.start = segment.startedAt - base;
  if (segment.endedAt !== undefined) line.end = segment.endedAt - base;
  set(line, "text", segment.cleanText);
  if (segment.speaker !== null) set(line, "speaker", segment.speaker);
  set(line, "translation", translation);
  set(line, "audio", segment.audioSource);
  if (segment.rawText !== segment.cleanText) set(line, "raw", segment.rawText);
  if (segment.speakerProvisional) line.speakerProvisional = true;
  if (segment.timestamp !== isoText(segment.startedAt)) set(line, "timestamp", segment.timestamp);
  return line;
}

function chatOf(message: ChatMessage, carried: RecordObject | undefined): RecordObject {
  const item: RecordObject = { ...carried };
  item.id = message.id;
  set(item, "role", message.role);
  set(item, "text", message.content);
  set(item, "createdAt", message.createdAt);
  if (message.images && message.images.length > 0) item.photos = message.images.length;
  if (message.evidenceIds && message.evidenceIds.length > 0) item.evidence = message.evidenceIds;
  if (message.followUps && message.followUps.length > 0) item.followUps = message.followUps;
  set(item, "quote", message.quote);
  if (message.incomplete) item.incomplete = true;
  return item;
}

export function toRecord(note: Note, folders: readonly Folder[]): NoteRecord {
  const carry = isObject(note.syncCarry) ? note.syncCarry : {};
  const carriedNote = isObject(carry.note) ? carry.note : {};
  const base = baseTime(note);
  const segments = note.transcriptSegments ?? [];

  // A line's translation is the paragraph that starts with it; the first such paragraph wins.
  const translationOf = new Map<string, string>();
  for (const paragraph of note.translations ?? []) {
    const first = paragraph.entryIds?.[0];
    if (first !== undefined && !translationOf.has(first)) translationOf.set(first, paragraph.text);
  }
  const lines = segments.map((segment) => lineOf(segment, base, translationOf.get(segment.id), ownObject(carry.lines, segment.id)));
  const chat = (note.chatMessages ?? []).map((message) => chatOf(message, ownObject(carry.chat, message.id)));

  const filed = note.groupID === null ? undefined : folders.find((folder) => folder.id === note.groupID);

  const desktop: RecordObject = {};
  set(desktop, "structuredSummary", note.structuredSummary);
  const paragraphs = note.translations ?? [];
  if (paragraphs.length > 0 && JSON.stringify(paragraphs) !== JSON.stringify(impliedParagraphs(lines))) desktop.translations = paragraphs;
  set(desktop, "digest", note.digest);
  if (note.summary) desktop.plainSummary = note.summary;
  if (segments.length > 0 && note.transcript !== segments.map((segment) => segment.cleanText).join("\n")) set(desktop, "transcript", note.transcript);

  const { origin: carriedOrigin, extras: carriedExtras, ...carriedMembers } = carriedNote;
  const extras: RecordObject = { ...(isObject(carriedExtras) ? carriedExtras : {}) };
  if (!isEmpty(desktop)) extras.desktop = desktop;

  const record: RecordObject = { ...carriedMembers };
  record.format = RECORD_FORMAT;
  set(record, "id", note.id);
  set(record, "title", note.title);
  record.titleAuto = !note.titleEdited;
  set(record, "createdAt", note.createdAt);
  set(record, "editedAt", note.updatedAt);
  set(record, "duration", note.duration);
  record.kind = note.source ?? "meeting";
  record.origin = Object.hasOwn(carriedNote, "origin") && carriedOrigin !== undefined ? carriedOrigin : THIS_CLIENT;
  record.folder = filed ? { id: filed.id, name: filed.name } : null;
  record.summary = summaryAsMarkdown(note);
  if (segments.length === 0 && note.transcript) record.transcriptText = note.transcript;
  record.lines = lines;
  if (note.documents && note.documents.length > 0) record.documents = note.documents;
  record.chat = chat;
  if (!isEmpty(extras)) record.extras = extras;
  return record;
}

function unreadable(why: string): Error {
  return new Error(`unreadable note record: ${why}`);
}

// Reads a record written by any client. A record without the lists every client writes, an item
// that is not an object or has no text id, or a line whose time cannot be known is refused: a note
// made from it would be wrong, and writing it back would spoil the account's copy.
export function fromRecord(record: unknown): { note: Note; folder: Folder | null } {
  if (!isObject(record)) throw unreadable("not an object");
  const id = text(record.id);
  if (!id) throw unreadable("no id");
  if (!Array.isArray(record.lines)) throw unreadable("no lines");
  if (!Array.isArray(record.chat)) throw unreadable("no chat");

  const extras = isObject(record.extras) ? record.extras : {};
  const desktop = isObject(extras.desktop) ? extras.desktop : {};
  const createdAt = text(record.createdAt);
  const base = createdAt === undefined ? NaN : Date.parse(createdAt) / 1000;

  const carriedLines: RecordObject = {};
  const segments = record.lines.map((line: unknown, index): TranscriptSegment => {
    if (!isObject(line) || typeof line.id !== "string") throw unreadable(`line ${index} has no id`);
    const rest = unknownMembers(line, LINE_KEYS);
    if (!isEmpty(rest)) put(carriedLines, line.id, rest);
    const startedAt = base + (number(line.start) ?? 0);
    const timestamp = text(line.timestamp) ?? isoText(startedAt);
    if (timestamp === undefined) throw unreadable(`line ${line.id} has no time`);
    const cleanText = text(line.text) ?? "";
    const segment: TranscriptSegment = {
      id: line.id,
      timestamp,
      startedAt,
      audioSource: text(line.audio) ?? "mic",
      rawText: text(line.raw) ?? cleanText,
      cleanText,
      speaker: text(line.speaker) ?? null,
    };
    const end = number(line.end);
    if (end !== undefined) segment.endedAt = base + end;
    if (line.speakerProvisional === true) segment.speakerProvisional = true;
    return segment;
  });

  const carriedChat: RecordObject = {};
  const chatMessages = record.chat.map((item: unknown, index): ChatMessage => {
    if (!isObject(item) || typeof item.id !== "string") throw unreadable(`chat message ${index} has no id`);
    const rest = unknownMembers(item, CHAT_KEYS);
    if (!isEmpty(rest)) put(carriedChat, item.id, rest);
    const role = text(item.role);
    const message = {
      id: item.id,
      ...(role !== undefined && { role }),
      content: text(item.text) ?? "",
      createdAt: text(item.createdAt) ?? "",
    } as ChatMessage;
    if (Array.isArray(item.evidence)) message.evidenceIds = item.evidence;
    if (Array.isArray(item.followUps)) message.followUps = item.followUps;
    if (typeof item.quote === "string") message.quote = item.quote;
    if (item.incomplete === true) message.incomplete = true;
    return message;
  });

  const carriedNote = unknownMembers(record, RECORD_KEYS);
  if (record.origin !== undefined && record.origin !== THIS_CLIENT) carriedNote.origin = record.origin;
  const { desktop: _desktop, ...otherExtras } = extras;
  if (!isEmpty(otherExtras)) carriedNote.extras = otherExtras;
  const carry: RecordObject = {};
  if (!isEmpty(carriedNote)) carry.note = carriedNote;
  if (!isEmpty(carriedLines)) carry.lines = carriedLines;
  if (!isEmpty(carriedChat)) carry.chat = carriedChat;

  const folder = isObject(record.folder) && typeof record.folder.id === "string" ? record.folder : undefined;
  const kind = text(record.kind);
  const lineParagraphs = impliedParagraphs(record.lines as RecordObject[]);
  const transcript =
    text(record.transcriptText) ?? text(desktop.transcript) ?? segments.map((segment) => segment.cleanText).join("\n");

  const note: Note = {
    id,
    title: text(record.title) ?? "",
    createdAt: createdAt ?? "",
    updatedAt: text(record.editedAt) ?? createdAt ?? "",
    duration: number(record.duration) ?? 0,
    source: kind !== undefined && KINDS.has(kind) ? (kind as NoteKind) : "meeting",
    groupID: folder ? (folder.id as string) : null,
    summary: text(desktop.plainSummary) ?? "",
    transcript,
  };
  if (record.titleAuto !== true) note.titleEdited = true;
  if (isObject(desktop.structuredSummary)) note.structuredSummary = desktop.structuredSummary as unknown as Note["structuredSummary"];
  if (segments.length > 0) note.transcriptSegments = segments;
  if (chatMessages.length > 0) note.chatMessages = chatMessages;
  if (Array.isArray(record.documents) && record.documents.length > 0) note.documents = record.documents;
  if (isObject(desktop.digest)) note.digest = desktop.digest;
  if (Array.isArray(desktop.translations)) note.translations = desktop.translations;
  else if (lineParagraphs.length > 0) note.translations = lineParagraphs;
  if (!isEmpty(carry)) note.syncCarry = carry;

  // Markdown edited on some device, or written by another client, is shown and sent back as it is.
  if (typeof record.summary === "string" && record.summary !== generatedMarkdown(note)) note.summaryMarkdown = record.summary;

  return { note, folder: folder ? { id: folder.id as string, name: text(folder.name) ?? "" } : null };
}

// Screenshots never travel: a note received back keeps the images of the local version's messages.
export function keepImages(note: Note, previous: Note | undefined): Note {
  const images = new Map<string, string[]>();
  for (const message of previous?.chatMessages ?? []) {
    if (message.images && message.images.length > 0) images.set(message.id, message.images);
  }
  if (images.size === 0 || !note.chatMessages) return note;
  let restored = false;
  const chatMessages = note.chatMessages.map((message) => {
    const kept = images.get(message.id);
    if (!kept || (message.images && message.images.length > 0)) return message;
    restored = true;
    return { ...message, images: kept };
  });
  return restored ? { ...note, chatMessages } : note;
}

export type SharePart = "summary" | "documents" | "transcript" | "chat";
export const SHARE_PARTS: readonly SharePart[] = ["summary", "documents", "transcript", "chat"];

const SNAPSHOT_MEMBERS = ["format", "id", "title", "titleAuto", "createdAt", "editedAt", "duration", "kind", "origin"];

// The record a share link shows: the summary always, the rest only as chosen. Nothing another client
// left on the note goes into a link, and the folder stays private. The lists every reader requires
// stay, empty when not chosen.
export function shareSnapshot(note: Note, folders: readonly Folder[], parts: readonly SharePart[]): NoteRecord {
  const { syncCarry: _carry, ...own } = note;
  const full = toRecord(own, folders);
  const chosen = new Set(parts);
  const transcript = chosen.has("transcript");

  const snapshot: RecordObject = {};
  for (const key of SNAPSHOT_MEMBERS) set(snapshot, key, full[key]);
  snapshot.folder = null;
  snapshot.summary = full.summary;
  if (transcript) set(snapshot, "transcriptText", full.transcriptText);
  snapshot.lines = transcript ? full.lines : [];
  if (chosen.has("documents")) set(snapshot, "documents", full.documents);
  snapshot.chat = chosen.has("chat") ? full.chat : [];

  const fullDesktop = isObject(full.extras) && isObject(full.extras.desktop) ? full.extras.desktop : {};
  const desktop: RecordObject = {};
  set(desktop, "structuredSummary", fullDesktop.structuredSummary);
  set(desktop, "plainSummary", fullDesktop.plainSummary);
  if (transcript) {
    set(desktop, "transcript", fullDesktop.transcript);
    set(desktop, "translations", fullDesktop.translations);
    set(desktop, "digest", fullDesktop.digest);
  }
  if (!isEmpty(desktop)) snapshot.extras = { desktop };
  return snapshot;
}
