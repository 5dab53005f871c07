import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Note, NoteDocument } from "../../lib/note-record";
import type { FakeCall, FakeShell } from "../../shell/fake-shell";
import type { WriteProgress } from "../../shell/records";
import { freshPage } from "../../test-support";
import type { DocumentsController } from "./documents-model";

let shell: FakeShell | undefined;
let notes: Note[];
let saves: Note[][];
let docs: DocumentsController;
let ids: number;

const T0 = "2024-05-01T08:00:00.000Z";
const NOW = new Date("2024-06-01T10:00:00.000Z");

const note = (changes: Partial<Note> = {}): Note => ({
  id: "n1",
  title: "Họp kiến trúc",
  createdAt: T0,
  updatedAt: T0,
  duration: 600,
  groupID: null,
  summary: "",
  transcript: "Hà: chốt phương án A\nMinh: đồng ý",
  ...changes,
});
const LINES = ["Hà: chốt phương án A", "Minh: đồng ý"];
const SIZE = LINES.join("\n").length;

async function start(list: Note[], desktop = true) {
  shell = await freshPage(!desktop);
  notes = list;
  saves = [];
  ids = 0;
  const { bridge } = await import("../../shell/bridge");
  const { createNoteDocuments } = await import("./documents-model");
  docs = createNoteDocuments({
    commands: bridge,
    desktop,
    host: {
      notes: () => notes,
      setNotes(next) {
        notes = next;
        saves.push(next);
      },
    },
    newId: () => `doc-${++ids}`,
    now: () => NOW,
  });
}

beforeEach(() => {
  shell = undefined;
});
afterEach(() => shell?.uninstall());

const writes = (): FakeCall[] => shell!.calls.filter((c) => c.command === "write_document");
const request = (i = 0) => writes()[i].wire.request as Record<string, unknown>;
const progress = (i: number, item: WriteProgress) => (writes()[i].args.onProgress as { onmessage(x: unknown): void }).onmessage(item);
const answer = async (i: number, value: unknown) => {
  await act(async () => writes()[i].resolve(value));
};
const fail = async (i: number, error: string) => {
  await act(async () => writes()[i].reject(error));
};
const stored = () => notes.find((n) => n.id === "n1")!;

describe("the request a writing sends", () => {
  it.each<[string, Partial<Note>, string[]]>([
    ["digest made from the same lines", { digest: { size: SIZE, parts: ["ghi chép 1"] } }, ["ghi chép 1"]],
    ["digest of an older transcript", { digest: { size: SIZE - 3, parts: ["ghi chép cũ"] } }, []],
    ["digest without parts", { digest: { size: SIZE } }, []],
  ])("%s", async (_name, changes, digest) => {
    await start([note(changes)]);
    const result = docs.write("n1", { kind: "meeting", length: "long", instruction: "  ngắn gọn  " });
    expect(request()).toEqual({
      title: "Họp kiến trúc",
      lines: LINES,
      digest,
      current: "",
      kind: "meeting",
      length: "long",
      instruction: "ngắn gọn",
    });
    await answer(0, { markdown: "# Biên bản", digest: [], incomplete: false });
    expect(await result).toBe("doc-1");
  });

  it("a revision sends the document as it is now", async () => {
    const old: NoteDocument = { id: "d-old", kind: "article", length: "short", markdown: "# Bài cũ\n\nThân", createdAt: T0, updatedAt: T0 };
    await start([note({ documents: [old] })]);
    void docs.write("n1", { kind: "article", length: "short", instruction: "vui hơn", reviseId: "d-old" });
    expect(request().current).toBe("# Bài cũ\n\nThân");
  });
});

describe("what a finished writing stores", () => {
  const first: NoteDocument = { id: "d1", kind: "meeting", length: "medium", markdown: "một", createdAt: T0, updatedAt: T0 };
  const second: NoteDocument = { id: "d2", kind: "workshop", length: "long", markdown: "hai", createdAt: T0, updatedAt: T0, instruction: "cũ", incomplete: true };

  it("a new document goes in front, with its instruction, and the new digest is stored with the current size", async () => {
    await start([note({ documents: [first], digest: { size: 1, parts: ["cũ"] } })]);
    const result = docs.write("n1", { kind: "custom", length: "medium", instruction: " Viết email " });
    expect(request().digest).toEqual([]);
    await answer(0, { markdown: "Kính gửi anh", digest: ["p1", "p2"], incomplete: true });
    expect(await result).toBe("doc-1");
    expect(stored().documents).toEqual([
      { id: "doc-1", kind: "custom", length: "medium", instruction: "Viết email", markdown: "Kính gửi anh", incomplete: true, createdAt: NOW.toISOString(), updatedAt: NOW.toISOString() },
      first,
    ]);
    expect(stored().digest).toEqual({ size: SIZE, parts: ["p1", "p2"] });
    expect(stored().updatedAt).toBe(NOW.toISOString());
    expect(saves).toHaveLength(1);
    expect(docs.statuses).toEqual({});
  });

  it("a revision keeps its id, place and creation time; an empty digest keeps the earlier one", async () => {
    const digest = { size: SIZE, parts: ["giữ"] };
    await start([note({ documents: [first, second], digest })]);
    const result = docs.write("n1", { kind: "workshop", length: "long", instruction: "", reviseId: "d2" });
    await answer(0, { markdown: "hai, bản mới", digest: [], incomplete: false });
    expect(await result).toBe("d2");
    const [, revised] = stored().documents!;
    expect(stored().documents![0]).toBe(first);
    // Written anew: no instruction this time, complete now.
    expect(revised).toEqual({ id: "d2", kind: "workshop", length: "long", markdown: "hai, bản mới", createdAt: T0, updatedAt: NOW.toISOString() });
    expect(stored().digest).toBe(digest);
  });

  it("a failure keeps the options with the error and stores nothing", async () => {
    await start([note()]);
    const options = { kind: "post", length: "short", instruction: "" };
    const result = docs.write("n1", options);
    await fail(0, "Hãy viết yêu cầu cho AI.");
    expect(await result).toBeUndefined();
    expect(docs.statuses.n1).toEqual({ options, error: "Hãy viết yêu cầu cho AI." });
    expect(saves).toEqual([]);
    docs.dismiss("n1");
    expect(docs.statuses).toEqual({});
  });

  it("a note deleted while it was written gets nothing back", async () => {
    await start([note()]);
    const result = docs.write("n1", { kind: "meeting", length: "medium", instruction: "" });
    notes = [];
    await answer(0, { markdown: "x", digest: ["p"], incomplete: false });
    expect(await result).toBeUndefined();
    expect(saves).toEqual([]);
    expect(docs.statuses).toEqual({});
  });
});

describe("one writing per note", () => {
  it("a second writing for the same note is ignored; another note may write meanwhile", async () => {
    await start([note(), note({ id: "n2" })]);
    void docs.write("n1", { kind: "meeting", length: "medium", instruction: "" });
    expect(await docs.write("n1", { kind: "post", length: "medium", instruction: "" })).toBeUndefined();
    void docs.write("n2", { kind: "post", length: "medium", instruction: "" });
    expect(writes().map((c) => (c.wire.request as { kind: string }).kind)).toEqual(["meeting", "post"]);
    // A running writing is not dismissed.
    docs.dismiss("n1");
    expect(docs.statuses.n1).toBeDefined();
  });

  it.each<[string, Note[], boolean]>([
    ["missing note", [], true],
    ["demo note", [note({ isDemo: true })], true],
  ])("%s: ignored", async (_name, list, desktop) => {
    await start(list, desktop);
    expect(await docs.write("n1", { kind: "meeting", length: "medium", instruction: "" })).toBeUndefined();
    expect(docs.statuses).toEqual({});
    expect(shell!.calls).toEqual([]);
  });

  it("outside the application the writing fails with the page's own text", async () => {
    await start([note()], false);
    expect(await docs.write("n1", { kind: "meeting", length: "medium", instruction: "" })).toBeUndefined();
    expect(docs.statuses.n1.error).toBe("Hãy mở ứng dụng Quorvane để dùng AI viết.");
  });
});

describe("progress", () => {
  it("updates the status while the writing runs, and is ignored once it has ended", async () => {
    await start([note()]);
    const seen: unknown[] = [];
    docs.subscribe(() => seen.push(docs.statuses.n1?.progress));
    void docs.write("n1", { kind: "meeting", length: "medium", instruction: "" });
    progress(0, { stage: "reading", done: 1, total: 3, text: "" });
    expect(docs.statuses.n1.progress).toEqual({ stage: "reading", done: 1, total: 3, text: "" });
    await answer(0, { markdown: "# Xong", digest: [], incomplete: false });
    // A late item after the answer must not bring the finished writing back.
    progress(0, { stage: "writing", done: 0, total: 0, text: "# Xong" });
    expect(docs.statuses).toEqual({});
    expect(seen.at(-1)).toBeUndefined();
  });

  it("items of a failed writing do not touch the retry's status", async () => {
    await start([note()]);
    void docs.write("n1", { kind: "meeting", length: "medium", instruction: "" });
    await fail(0, "Mất kết nối khi AI đang trả lời");
    void docs.write("n1", { kind: "meeting", length: "medium", instruction: "" });
    progress(0, { stage: "writing", done: 0, total: 0, text: "bản cũ" });
    expect(docs.statuses.n1.progress).toBeUndefined();
    progress(1, { stage: "writing", done: 0, total: 0, text: "bản mới" });
    expect(docs.statuses.n1.progress?.text).toBe("bản mới");
  });
});

describe("editing and removing", () => {
  const d1: NoteDocument = { id: "d1", kind: "meeting", markdown: "cũ", createdAt: T0, updatedAt: T0 };
  it("save replaces the Markdown and both times; the same text stores nothing", async () => {
    await start([note({ documents: [d1] })]);
    docs.save("n1", "d1", "cũ");
    expect(saves).toEqual([]);
    docs.save("n1", "d1", "mới");
    expect(stored().documents).toEqual([{ ...d1, markdown: "mới", updatedAt: NOW.toISOString() }]);
    expect(stored().updatedAt).toBe(NOW.toISOString());
  });

  it("remove drops the document; demo notes never change", async () => {
    await start([note({ documents: [d1] }), note({ id: "demo", isDemo: true, documents: [d1] })]);
    docs.remove("n1", "d1");
    expect(stored().documents).toEqual([]);
    docs.remove("demo", "d1");
    docs.save("demo", "d1", "sửa");
    expect(notes[1].documents).toEqual([d1]);
    expect(saves).toHaveLength(1);
  });
});
