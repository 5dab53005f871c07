import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Note } from "../../lib/note-record";
import type { FakeCall, FakeShell } from "../../shell/fake-shell";
import { flush, freshPage } from "../../test-support";
import type { Titling } from "./titling";

let shell: FakeShell | undefined;
let notes: Note[];
let saves: Note[][];
let titling: Titling;

afterEach(() => shell?.uninstall());

const note = (id: string, title: string, changes: Partial<Note> = {}): Note => ({
  id,
  title,
  createdAt: "2024-05-01T08:00:00.000Z",
  updatedAt: "2024-05-01T08:00:00.000Z",
  duration: 600,
  groupID: null,
  summary: "",
  transcript: `Nội dung cuộc họp ${id}`,
  ...changes,
});

async function start(list: Note[]) {
  shell = await freshPage();
  notes = list;
  saves = [];
  const { bridge } = await import("../../shell/bridge");
  const { createTitling } = await import("./titling");
  titling = createTitling({
    commands: bridge,
    host: {
      notes: () => notes,
      setNotes(next) {
        notes = next;
        saves.push(next);
      },
    },
  });
}

const asked = (): FakeCall[] => shell!.calls.filter((c) => c.command === "suggest_title");
const answerNext = async (value: string | Error) => {
  const call = asked().at(-1)!;
  await act(async () => (value instanceof Error ? call.reject(value.message) : call.resolve(value)));
  await flush();
};
const titles = () => Object.fromEntries(notes.map((n) => [n.id, n.title]));

describe("which notes are titled", () => {
  it.each<[string, Note, boolean]>([
    ["automatic meeting title", note("a", "Cuộc họp · 01/05/2024, 09:00"), true],
    ["automatic interpreting title, padded", note("a", "  Phiên dịch · 9:00 1/5/2024 "), true],
    ["words after the automatic prefix", note("a", "Cuộc họp · 09:00 với khách"), false],
    ["a title of the user's", note("a", "Họp kiến trúc"), false],
    ["the shown text of an untitled meeting, typed as a title", note("a", "Cuộc họp chưa đặt tên"), false],
    ["demo note", note("a", "Cuộc họp · 09:00", { isDemo: true }), false],
    ["being saved", note("a", "Cuộc họp · 09:00", { saving: true }), false],
    ["no transcript and no summary title", note("a", "Cuộc họp · 09:00", { transcript: "  \n " }), false],
  ])("%s: asked %s", async (_name, n, asks) => {
    await start([n]);
    titling.notesChanged();
    await flush();
    expect(asked().length).toBe(asks ? 1 : 0);
    if (asks) expect(asked()[0].wire).toEqual({ transcript: n.transcript.trim() });
  });

  it("a summary's own title is used without asking; the source is the note's kind as it was", async () => {
    await start([
      note("s", "Phiên dịch · 09:00", { structuredSummary: { title: "  Phỏng vấn đối tác  " } as Note["structuredSummary"] }),
    ]);
    titling.notesChanged();
    await flush();
    expect(asked()).toEqual([]);
    expect(notes[0]).toMatchObject({ title: "Phỏng vấn đối tác", source: "translate" });
    expect(notes[0].titleEdited).toBeUndefined();
  });

  it("segments are excerpted by their clean text, an empty answer leaves the title, and each note is tried once", async () => {
    const segments = [
      { id: "1", timestamp: "2024-05-01T09:00:00Z", startedAt: 0, audioSource: "system", rawText: "x", cleanText: "Chào" },
      { id: "2", timestamp: "2024-05-01T09:00:05Z", startedAt: 5, audioSource: "system", rawText: "y", cleanText: "Bắt đầu" },
    ];
    await start([note("a", "Cuộc họp · 09:00", { transcriptSegments: segments })]);
    titling.notesChanged();
    expect(asked()[0].wire).toEqual({ transcript: "Chào\nBắt đầu" });
    await answerNext("   ");
    expect(saves).toEqual([]);
    titling.notesChanged();
    await flush();
    expect(asked()).toHaveLength(1);
  });
});

describe("runs", () => {
  it("saves in batches of 8 and once more at the end, keeping titles set meanwhile", async () => {
    await start(Array.from({ length: 10 }, (_, i) => note(`n${i}`, `Cuộc họp · 0${i}:00`)));
    titling.notesChanged();
    for (let i = 0; i < 8; i++) await answerNext(`Chủ đề ${i}`);
    expect(saves).toHaveLength(1);
    expect(Object.values(titles()).filter((t) => t.startsWith("Chủ đề"))).toHaveLength(8);
    // The user names note 9 while its title is being asked for: the user's title stays.
    notes = notes.map((n) => (n.id === "n9" ? { ...n, title: "Tên của tôi", titleEdited: true } : n));
    await answerNext("Chủ đề 8");
    await answerNext("Chủ đề 9");
    expect(saves).toHaveLength(2);
    expect(titles()).toMatchObject({ n0: "Chủ đề 0", n8: "Chủ đề 8", n9: "Tên của tôi" });
    expect(notes[0].source).toBe("meeting");
  });

  it("a failed suggestion stops: titles so far are kept, and nothing is asked again until reload", async () => {
    await start([note("a", "Cuộc họp · 01:00"), note("b", "Cuộc họp · 02:00"), note("c", "Cuộc họp · 03:00")]);
    titling.notesChanged();
    await answerNext("Tên A");
    await answerNext(new Error("Hết lượt dùng AI"));
    expect(asked()).toHaveLength(2);
    expect(titles()).toEqual({ a: "Tên A", b: "Cuộc họp · 02:00", c: "Cuộc họp · 03:00" });
    notes = [...notes, note("d", "Cuộc họp · 04:00")];
    titling.notesChanged();
    await flush();
    expect(asked()).toHaveLength(2);
  });

  it("one run at a time; notes added during a run are titled after it", async () => {
    await start([note("a", "Cuộc họp · 01:00")]);
    titling.notesChanged();
    notes = [...notes, note("b", "Cuộc họp · 02:00")];
    titling.notesChanged();
    expect(asked()).toHaveLength(1);
    await answerNext("Tên A");
    expect(asked()).toHaveLength(2);
    expect(asked()[1].wire).toEqual({ transcript: "Nội dung cuộc họp b" });
  });
});
