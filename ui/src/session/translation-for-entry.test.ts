import { describe, expect, it } from "vitest";
import type { TranslationBlock } from "./session-model";
import { translationForEntry, translationIndex } from "./translation-for-entry";

const block = (id: string, kind: TranslationBlock["kind"], entryIds: string[], extra: Partial<TranslationBlock> = {}): TranslationBlock => ({
  id,
  kind,
  entryIds,
  sourceText: "",
  translatedText: id,
  createdAt: "",
  pending: false,
  ...extra,
});

// [case, blocks, entry id, id of the block shown or undefined]
const CASES: [string, TranslationBlock[], string, string | undefined][] = [
  ["finished paragraph under its last entry", [block("p", "paragraph", ["a", "b"])], "b", "p"],
  ["finished paragraph: nothing under an earlier entry", [block("p", "paragraph", ["a", "b"])], "a", undefined],
  ["finished paragraph wins over the live block of its last entry", [block("l", "live", ["b"]), block("p", "paragraph", ["a", "b"])], "b", "p"],
  ["finished paragraph hides the live block of an earlier entry", [block("l", "live", ["a"]), block("p", "paragraph", ["a", "b"])], "a", undefined],
  ["pending paragraph: the live block of the entry first", [block("l", "live", ["a"]), block("p", "paragraph", ["a", "b"], { pending: true })], "a", "l"],
  ["pending paragraph under its last entry without a live block", [block("p", "paragraph", ["a", "b"], { pending: true })], "b", "p"],
  ["pending paragraph: nothing under an earlier entry without a live block", [block("p", "paragraph", ["a", "b"], { pending: true })], "a", undefined],
  ["a failed paragraph counts as none", [block("l", "live", ["a"]), block("p", "paragraph", ["a"], { failed: true })], "a", "l"],
  ["a failed paragraph alone shows nothing", [block("p", "paragraph", ["a"], { failed: true })], "a", undefined],
  ["the first paragraph listing the entry decides", [block("p1", "paragraph", ["a", "b"]), block("p2", "paragraph", ["b"])], "b", "p1"],
  ["a live block ending with the entry", [block("l", "live", ["a", "b"])], "b", "l"],
  ["a live block not ending with the entry", [block("l", "live", ["a", "b"])], "a", undefined],
  ["the first of two live blocks", [block("l1", "live", ["a"]), block("l2", "live", ["a"])], "a", "l1"],
  ["no block", [], "a", undefined],
];

describe("translationForEntry", () => {
  it.each(CASES)("%s", (_name, blocks, entryId, shown) => {
    expect(translationForEntry(blocks, entryId)?.id).toBe(shown);
  });

  it.each(CASES)("the index agrees: %s", (_name, blocks, entryId, shown) => {
    expect(translationIndex(blocks).byEntry.get(entryId)?.id).toBe(shown);
  });

  it("the index agrees for every entry of a mixed transcript", () => {
    const blocks = [
      block("p1", "paragraph", ["e1", "e2", "e3"]),
      block("l3", "live", ["e3"]),
      block("l4", "live", ["e4"]),
      block("p2", "paragraph", ["e4", "e5"], { pending: true }),
      block("l5", "live", ["e5"]),
      block("p3", "paragraph", ["e6", "e7"], { failed: true }),
      block("l7", "live", ["e7"]),
      block("p4", "paragraph", ["e8", "e9"], { pending: true }),
    ];
    const { byEntry, liveById } = translationIndex(blocks);
    const ids = ["e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10"];
    expect(ids.map((id) => byEntry.get(id)?.id)).toEqual(ids.map((id) => translationForEntry(blocks, id)?.id));
    expect(ids.map((id) => byEntry.get(id)?.id)).toEqual([undefined, undefined, "p1", "l4", "l5", undefined, "l7", undefined, "p4", undefined]);
    expect([...liveById.keys()]).toEqual(["l3", "l4", "l5", "l7"]);
  });
});
