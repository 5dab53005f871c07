// Two versions of one note become one. The note last edited wins the plain members; transcript lines,
// chat messages and AI documents are united by id, so nothing written on either device is lost.
//
// Given the member hashes of the version both sides started from, a member that only one side
// changed keeps that side's value whatever the edit times: a rename on one device is not undone by
// a chat question asked later on another.
import { valueHash } from "./canonical";

type RecordObject = { [key: string]: unknown };

export interface MemberHashes {
  top: Record<string, number>;
  desktop: Record<string, number>;
  documents: Record<string, number>;
}

// Members united item by item rather than taken whole.
const LIST_MEMBERS = new Set(["lines", "chat", "documents", "extras"]);

const isObject = (value: unknown): value is RecordObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// Sets a member whose key came from outside ("__proto__" must stay an ordinary member).
function put(target: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

const own = (object: object, key: string): boolean => Object.hasOwn(object, key);

function desktopOf(record: RecordObject): RecordObject | undefined {
  const extras = record.extras;
  return isObject(extras) && isObject(extras.desktop) ? extras.desktop : undefined;
}

// The id that unites list items: a text, compared without letter case.
function itemId(item: unknown): string | undefined {
  return isObject(item) && typeof item.id === "string" ? item.id.toLowerCase() : undefined;
}

function hashMembers(object: RecordObject, skip?: Set<string>): Record<string, number> {
  const hashes: Record<string, number> = {};
  for (const key of Object.keys(object)) {
    if (skip?.has(key) || object[key] === undefined) continue;
    put(hashes, key, valueHash(object[key]));
  }
  return hashes;
}

// What a later merge compares against: one hash per plain top-level member, per member of the
// desktop extras and per AI document (by lower-case id, the first of an id).
export function memberHashes(record: RecordObject): MemberHashes {
  const documents: Record<string, number> = {};
  if (Array.isArray(record.documents)) {
    for (const item of record.documents) {
      const id = itemId(item);
      if (id !== undefined && !own(documents, id)) put(documents, id, valueHash(item));
    }
  }
  const desktop = desktopOf(record);
  return { top: hashMembers(record, LIST_MEMBERS), desktop: desktop ? hashMembers(desktop) : {}, documents };
}

function recordTime(record: RecordObject): number {
  const value = record.editedAt !== undefined && record.editedAt !== null ? record.editedAt : record.createdAt;
  const ms = typeof value === "string" ? Date.parse(value) : NaN;
  return Number.isNaN(ms) ? 0 : ms;
}

const hashOf = (object: RecordObject | undefined, key: string): number | undefined =>
  object !== undefined && own(object, key) && object[key] !== undefined ? valueHash(object[key]) : undefined;

const baseHash = (hashes: Record<string, number>, key: string): number | undefined =>
  own(hashes, key) ? hashes[key] : undefined;

// Which side changed a member since the base; an absent member (undefined hash) is a value like any
// other. Without a base entry, or when both changed it, it is a conflict.
type Change = "none" | "winner" | "loser" | "both";

function change(winnerHash: number | undefined, loserHash: number | undefined, base: number | undefined): Change {
  if (winnerHash === loserHash) return "none";
  if (winnerHash === base) return "loser";
  if (loserHash === base) return "winner";
  return "both";
}

// Fixed-point text padded to one width, so that numbers sort by value when compared as texts.
function sortText(value: unknown): string {
  if (typeof value === "number") return value.toFixed(6).padStart(20, "0");
  return typeof value === "string" ? value : "";
}

// Items of both lists with a text id, the first of each id (case ignored) kept, sorted stably by
// the sort key. `choose` may swap the first list's item for the second list's item of the same id.
function unite(first: unknown, second: unknown, sortKey: string, choose?: (id: string, kept: unknown, other: unknown) => unknown): unknown[] {
  const items: unknown[] = [];
  const at = new Map<string, number>();
  const fromFirst = new Set<string>();
  const lists = [Array.isArray(first) ? first : [], Array.isArray(second) ? second : []];
  lists.forEach((list, which) => {
    for (const item of list) {
      const id = itemId(item);
      if (id === undefined) continue;
      const index = at.get(id);
      if (index === undefined) {
        at.set(id, items.length);
        items.push(item);
        if (which === 0) fromFirst.add(id);
      } else if (which === 1 && choose && fromFirst.delete(id)) {
        items[index] = choose(id, items[index], item);
      }
    }
  });
  const keyed = items.map((item) => ({ item, key: sortText((item as RecordObject)[sortKey]) }));
  keyed.sort((x, y) => (x.key < y.key ? -1 : x.key > y.key ? 1 : 0));
  return keyed.map((entry) => entry.item);
}

// Of `a` and `b` (the same note), the later edited one (a on a tie) wins its plain members; lines,
// chat and documents are united by id; the loser's extras are overlaid with the winner's. With
// `base`, a member only one side changed since then keeps that side's value.
export function mergeRecords(a: RecordObject, b: RecordObject, base?: MemberHashes): RecordObject {
  const aWins = recordTime(a) >= recordTime(b);
  const winner = aWins ? a : b;
  const loser = aWins ? b : a;
  const result: RecordObject = { ...winner };

  if (base) {
    const keys = new Set([...Object.keys(winner), ...Object.keys(loser), ...Object.keys(base.top)]);
    for (const key of keys) {
      if (LIST_MEMBERS.has(key)) continue;
      if (change(hashOf(winner, key), hashOf(loser, key), baseHash(base.top, key)) !== "loser") continue;
      if (own(loser, key) && loser[key] !== undefined) put(result, key, loser[key]);
      else delete result[key];
    }
  }

  result.lines = unite(winner.lines, loser.lines, "start");
  result.chat = unite(winner.chat, loser.chat, "createdAt");

  const chooseDocument = base
    ? (id: string, kept: unknown, other: unknown) =>
        change(valueHash(kept), valueHash(other), baseHash(base.documents, id)) === "loser" ? other : kept
    : undefined;
  const documents = unite(winner.documents, loser.documents, "createdAt", chooseDocument);
  if (documents.length > 0) result.documents = documents;
  else delete result.documents;

  const extras: RecordObject = { ...(isObject(loser.extras) ? loser.extras : {}), ...(isObject(winner.extras) ? winner.extras : {}) };
  const winnerDesktop = desktopOf(winner);
  const loserDesktop = desktopOf(loser);
  if (base && (winnerDesktop || loserDesktop)) {
    // Where both changed a member, the winner's desktop extras replace the loser's whole, as without
    // a base: the winner's member, or the loser's when the winner has no desktop extras at all.
    const overlaid = winnerDesktop ?? loserDesktop;
    const desktop: RecordObject = {};
    const keys = new Set([...Object.keys(winnerDesktop ?? {}), ...Object.keys(loserDesktop ?? {}), ...Object.keys(base.desktop)]);
    for (const key of keys) {
      const changed = change(hashOf(winnerDesktop, key), hashOf(loserDesktop, key), baseHash(base.desktop, key));
      const from = changed === "loser" ? loserDesktop : changed === "winner" ? winnerDesktop : overlaid;
      if (from !== undefined && own(from, key) && from[key] !== undefined) put(desktop, key, from[key]);
    }
    if (Object.keys(desktop).length > 0) extras.desktop = desktop;
    else delete extras.desktop;
  }
  if (Object.keys(extras).length > 0) result.extras = extras;
  else delete result.extras;
  return result;
}
