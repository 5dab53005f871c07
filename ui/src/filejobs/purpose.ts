// What the user wants done with a transcribed file: only the script, a summary, or a document of a
// given kind written from the note. Remembered in local storage across runs.

export interface Purpose {
  kind: string | null;
  instruction: string;
  scriptOnly: boolean;
}

export const FOLLOW_UP_KEY = "fileFollowUp";
export const INSTRUCTION_LIMIT = 2000;

export const PURPOSES: readonly { label: string; purpose: Purpose }[] = [
  { label: "Chỉ lấy phụ đề (SRT)", purpose: { kind: null, instruction: "", scriptOnly: true } },
  { label: "Tóm tắt", purpose: { kind: null, instruction: "", scriptOnly: false } },
  { label: "Biên bản họp", purpose: { kind: "meeting", instruction: "", scriptOnly: false } },
  { label: "Bài học", purpose: { kind: "lecture", instruction: "", scriptOnly: false } },
  { label: "Bài viết", purpose: { kind: "article", instruction: "", scriptOnly: false } },
  { label: "Bài đăng MXH", purpose: { kind: "post", instruction: "", scriptOnly: false } },
  { label: "Theo yêu cầu", purpose: { kind: "custom", instruction: "", scriptOnly: false } },
];

/** The purpose used when nothing (usable) is stored: a summary. */
export const SUMMARY_PURPOSE: Purpose = PURPOSES[1].purpose;

/** A custom request needs its instruction; every other purpose is complete as it is. */
export const purposeValid = (p: Purpose): boolean => !(p.kind === "custom" && p.instruction.trim() === "");

export const purposeMatches = (a: Purpose, b: Purpose): boolean =>
  (a.kind ?? null) === (b.kind ?? null) && (a.scriptOnly === true) === (b.scriptOnly === true);

/** The offered purpose this one is a form of, or nothing. */
export const offeredPurpose = (p: Purpose): { label: string; purpose: Purpose } | undefined =>
  PURPOSES.find((o) => purposeMatches(o.purpose, p));

/** The label shown for a purpose ("Tóm tắt" for one that matches none). */
export const purposeLabel = (p: Purpose): string => offeredPurpose(p)?.label ?? PURPOSES[1].label;

/** A stored purpose: an object with the key `kind` gives its fields; anything else a summary. */
export function parsePurpose(stored: string | null): Purpose {
  if (stored === null) return { ...SUMMARY_PURPOSE };
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return { ...SUMMARY_PURPOSE };
  }
  if (typeof value !== "object" || value === null || Array.isArray(value) || !("kind" in value)) return { ...SUMMARY_PURPOSE };
  const record = value as Record<string, unknown>;
  const kind = record.kind;
  const instruction = record.instruction;
  return {
    kind: typeof kind === "string" ? kind : null,
    instruction: typeof instruction === "string" ? instruction : instruction === undefined || instruction === null ? "" : String(instruction),
    scriptOnly: record.scriptOnly === true,
  };
}

/** The purpose the page starts with: the stored one when it is one of the offered seven. */
export function purposeOnOpen(stored: string | null): Purpose {
  const p = parsePurpose(stored);
  return offeredPurpose(p) ? p : { ...SUMMARY_PURPOSE };
}

export const storedPurpose = (p: Purpose): string => JSON.stringify({ kind: p.kind, instruction: p.instruction, scriptOnly: p.scriptOnly });
