// The note as every page-side feature sees it, and as the bridge hands it to the native note store,
// which keeps it without looking inside: this file is the one place its shape is fixed.

export type NoteKind = "meeting" | "translate" | "file" | "link" | "manual";

export interface TranscriptSegment {
  id: string;
  timestamp: string;
  startedAt: number;
  endedAt?: number;
  audioSource: string;
  rawText: string;
  cleanText: string;
  speaker?: string | null;
  speakerProvisional?: boolean;
}

export interface SummaryBullet {
  id: string;
  text: string;
  evidenceIds: string[];
}

export interface UnresolvedTopic {
  id: string;
  text: string;
  topic: string;
  options: string[];
  status: string;
  evidenceIds: string[];
}

export interface ActionItem {
  id: string;
  owner?: string | null;
  task: string;
  deadline?: string | null;
  evidenceIds: string[];
}

export interface DeferredItem {
  id: string;
  text: string;
  target?: string | null;
  evidenceIds: string[];
}

export interface MeetingSummary {
  title?: string;
  tldr: string;
  keyPoints: SummaryBullet[];
  decisions: SummaryBullet[];
  tentativeDecisions: SummaryBullet[];
  unresolvedTopics: UnresolvedTopic[];
  actionItems: ActionItem[];
  openQuestions: SummaryBullet[];
  deferred: DeferredItem[];
}

export interface TranslationParagraph {
  entryIds: string[];
  text: string;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  images?: string[];
  evidenceIds?: string[];
  followUps?: string[];
  quote?: string;
  incomplete?: boolean;
}

export interface NoteDocument {
  id: string;
  kind: string;
  markdown: string;
  createdAt: string;
  [member: string]: unknown;
}

export interface Note {
  id: string;
  title: string;
  titleEdited?: true;
  createdAt: string;
  updatedAt: string;
  duration: number;
  source?: NoteKind;
  groupID: string | null;
  summary: string;
  summaryMarkdown?: string;
  structuredSummary?: MeetingSummary;
  transcriptSegments?: TranscriptSegment[];
  translations?: TranslationParagraph[];
  transcript: string;
  chatMessages?: ChatMessage[];
  documents?: NoteDocument[];
  digest?: { parts?: unknown[]; [member: string]: unknown };
  isDemo?: true;
  saving?: true;
  syncCarry?: Record<string, unknown>;
}

export interface Folder {
  id: string;
  name: string;
}
