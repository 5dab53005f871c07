import type { Note } from "../lib/note-record";
import { entryOf } from "./share-links";

const ORIGINS: Readonly<Record<string, string>> = {
  ios: "Từ iPhone",
  android: "Từ Android",
  shared: "Được chia sẻ",
};

/** Where a note received through sync was made, as its interchange record says. */
export function originText(note: Note): string | null {
  const carried = note.syncCarry?.note;
  const origin = carried && typeof carried === "object" ? (carried as { origin?: unknown }).origin : undefined;
  return typeof origin === "string" ? (entryOf(ORIGINS, origin) ?? null) : null;
}

/** The badge in a note's date line for a note made elsewhere; nothing for this device's own notes. */
export default function OriginBadge({ note }: { note: Note }) {
  const text = originText(note);
  return text ? <span className="origin-badge">{text}</span> : null;
}
