// The live transcript of the home page and the interpreter page: one card per finished utterance
// with its translation, then the utterances still being recognised.
//
// A three-hour meeting holds thousands of cards while an interim line changes several times a
// second, so nothing here is redrawn that did not change: cards are memoised by entry, the entries
// are drawn in chunks that skip their whole range when none of their entries or translations
// changed, and the translation of each entry comes from one index built per change of the blocks.
// Each chunk is an element of its own, too: laying out the list then walks some sixty chunks
// rather than three thousand cards, so a new card or a changed interim line costs the browser
// about the same at the end of a long meeting as at its start.
import { memo, useMemo } from "react";
import type { FollowLatest } from "../lib/follow-latest";
import type { InterimLine, LiveEntry, TranslationBlock } from "./session-model";
import { translationIndex } from "./translation-for-entry";
import "./transcript.css";

const CHUNK = 50;

// One formatter for every card (the notes' date text makes one per call, too slow for thousands of
// cards); an unreadable time is shown as it came.
const TIME = new Intl.DateTimeFormat("vi-VN", { timeStyle: "short" });
export function entryTime(timestamp: string): string {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? timestamp : TIME.format(d);
}

export const sourceTag = (source: string): string => (source === "microphone" ? "Mic" : "System");

export function translationHeading(block: TranslationBlock): string {
  if (block.kind === "live") return block.pending ? "ĐANG DỊCH TRỰC TIẾP" : "DỊCH TRỰC TIẾP";
  return block.pending ? "ĐANG DỊCH CẢ ĐOẠN" : "BẢN DỊCH THEO ĐOẠN";
}

/** Who said it; names become editable once voice profiles are part of the build. */
export function speakerText(speaker: string | null | undefined, provisional: boolean | undefined): string {
  if (!speaker) return "Chưa xác định người nói";
  return provisional ? `${speaker} (tạm)` : speaker;
}

function Translation({ heading, text }: { heading: string; text: string }) {
  return (
    <div className="entry-translation">
      <span className="translation-heading">TIẾNG VIỆT · {heading}</span>
      <p>{text}</p>
    </div>
  );
}

const EntryCard = memo(function EntryCard({ entry, block }: { entry: LiveEntry; block: TranslationBlock | undefined }) {
  return (
    <article className="transcript-entry" data-entry-id={entry.id}>
      <div className="entry-meta">
        <span className="entry-time">{entryTime(entry.timestamp)}</span>
        {" · "}
        <span className="entry-source">{sourceTag(entry.audioSource)}</span>
        {" · "}
        <span className="speaker-label">{speakerText(entry.speaker, entry.speakerProvisional)}</span>
      </div>
      <p className="entry-text">{entry.sourceText}</p>
      {block && <Translation heading={translationHeading(block)} text={block.translatedText} />}
    </article>
  );
});

interface ChunkProps {
  entries: readonly LiveEntry[];
  from: number;
  to: number;
  byEntry: ReadonlyMap<string, TranslationBlock>;
}

function sameChunk(a: ChunkProps, b: ChunkProps): boolean {
  if (a.from !== b.from || a.to !== b.to) return false;
  for (let i = a.from; i < a.to; i++) {
    const entry = a.entries[i];
    if (entry !== b.entries[i]) return false;
    if (a.byEntry !== b.byEntry && a.byEntry.get(entry.id) !== b.byEntry.get(entry.id)) return false;
  }
  return true;
}

const EntryChunk = memo(function EntryChunk({ entries, from, to, byEntry }: ChunkProps) {
  const cards = [];
  for (let i = from; i < to; i++) {
    const entry = entries[i];
    cards.push(<EntryCard key={entry.id} entry={entry} block={byEntry.get(entry.id)} />);
  }
  return <div className="transcript-chunk">{cards}</div>;
}, sameChunk);

const InterimCard = memo(function InterimCard({ line, live }: { line: InterimLine; live: TranslationBlock | undefined }) {
  return (
    <article className="transcript-entry interim" data-interim-id={line.id}>
      <div className="entry-meta">
        <span className="interim-state">{live ? "ĐANG DỊCH" : "ĐANG NHẬN DIỆN"}</span>
        {" · "}
        <span className="entry-source">{sourceTag(line.source)}</span>
        {line.speaker && ` · ${line.speaker} (tạm)`}
      </div>
      <p className="entry-text">{line.text}</p>
      {live && <Translation heading="ĐANG DỊCH TRỰC TIẾP" text={live.translatedText} />}
    </article>
  );
});

interface Props {
  entries: readonly LiveEntry[];
  interims: readonly InterimLine[];
  blocks: readonly TranslationBlock[];
  /** Shown while there are neither entries nor interim lines. */
  emptyText: string;
  follow: FollowLatest<HTMLDivElement>;
  label: string;
}

// The finished entries: untouched while only the interim lines change.
const EntryCards = memo(function EntryCards({ entries, byEntry }: { entries: readonly LiveEntry[]; byEntry: ReadonlyMap<string, TranslationBlock> }) {
  const chunks = [];
  for (let from = 0; from < entries.length; from += CHUNK) {
    const to = Math.min(from + CHUNK, entries.length);
    chunks.push(<EntryChunk key={`c${from}`} entries={entries} from={from} to={to} byEntry={byEntry} />);
  }
  return <>{chunks}</>;
});

export default function TranscriptList({ entries, interims, blocks, emptyText, follow, label }: Props) {
  const index = useMemo(() => translationIndex(blocks), [blocks]);
  const empty = entries.length === 0 && interims.length === 0;
  return (
    <div className="transcript-frame">
      <div className="transcript-scroll" ref={follow.ref} onScroll={follow.onScroll} role="log" aria-label={label}>
        {empty ? (
          <p className="transcript-empty">{emptyText}</p>
        ) : (
          <>
            <EntryCards entries={entries} byEntry={index.byEntry} />
            {interims.map((line) => (
              <InterimCard key={line.id} line={line} live={index.liveById.get(line.id)} />
            ))}
          </>
        )}
      </div>
      {!follow.following && (
        <button type="button" className="pill-btn follow-latest" onClick={follow.resume}>
          Mới nhất
        </button>
      )}
    </div>
  );
}
