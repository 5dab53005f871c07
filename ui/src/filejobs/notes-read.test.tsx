// The file job inside the real application model: a transcript that arrives while the stored notes
// cannot be read waits for them without hanging, and is never lost.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Folder, Note } from "../lib/note-record";
import type { ApplicationModel } from "../model";
import type { FakeCall, FakeShell } from "../shell/fake-shell";
import { flush, freshPage, mount, type Mounted } from "../test-support";

let fake: FakeShell | undefined;
let page: Mounted | undefined;
let model: ApplicationModel;

afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
  window.localStorage.clear();
});

const callsOf = (command: string): FakeCall[] => fake!.calls.filter((c) => c.command === command);
const saved = () => callsOf("save_notes").map((c) => c.wire.payload as { notes: Note[]; groups: Folder[] });
async function settle(call: FakeCall, answer: { value: unknown } | { error: string }) {
  await act(async () => ("error" in answer ? call.reject(answer.error) : call.resolve(answer.value)));
  await flush();
}

const job = {
  jobId: "job-5",
  file: { path: "/home/u/talk.m4a", name: "talk.m4a", size: 1000, durationSeconds: 4, modifiedMs: 1_767_600_000_000 },
  language: "en",
  translate: true,
  startedAtMs: 1_767_600_000_000,
  followUp: { kind: null, instruction: "", scriptOnly: true },
};
const stored: Note = { id: "n-stored", title: "Họp tuần", createdAt: "2024-05-01T08:00:00.000Z", updatedAt: "2024-05-01T09:00:00.000Z", duration: 60, groupID: null, summary: "", transcript: "" };

describe("a resumed file job while the notes cannot be read", { timeout: 60_000 }, () => {
  it("reads them again, shows the read error with the job kept, and “Thử lại” saves the note", async () => {
    window.localStorage.setItem("fileJob", JSON.stringify(job));
    fake = await freshPage();
    fake!.respond("account_status", () => ({ signedIn: false }));
    fake!.respond("load_draft", () => null);
    const { useApplicationModel } = await import("../model");
    function Probe() {
      model = useApplicationModel();
      return null;
    }
    page = await mount(<Probe />);
    await flush();

    await settle(callsOf("load_notes")[0], { error: "Is a directory (os error 21)" });
    expect(callsOf("file_job_status").map((c) => c.args.jobId)).toEqual(["job-5"]);
    await settle(callsOf("file_job_status")[0], { value: { status: "completed", tokens: [[" Hello there", 0, 900, "1", "en", false]], charged_seconds: 4, audio_seconds: 4 } });

    // The transcript is in: the notes are read once more, and that fails too.
    expect(callsOf("load_notes")).toHaveLength(2);
    expect(model.fileJob?.phase).toBe("summarizing");
    await settle(callsOf("load_notes")[1], { error: "Is a directory (os error 21)" });
    expect(model.fileJob).toMatchObject({ phase: "error", error: "Không đọc được ghi chú: Is a directory (os error 21)", noteId: null });
    expect(JSON.parse(window.localStorage.getItem("fileJob")!)).toMatchObject({ jobId: "job-5" });
    expect(callsOf("file_job_cleanup")).toEqual([]);
    expect(callsOf("file_job_cancel")).toEqual([]);
    expect(saved()).toEqual([]);

    // "Thử lại": the notes are read, the note joins them on disk, and only then the job goes.
    await act(async () => void model.fileJob!.start());
    await flush();
    expect(callsOf("load_notes")).toHaveLength(3);
    expect(callsOf("file_job_status")).toHaveLength(1);
    await settle(callsOf("load_notes")[2], { value: { notes: [stored], groups: [] } });
    for (const call of callsOf("save_notes")) await settle(call, { value: null });
    await flush();
    for (const call of callsOf("save_notes")) await settle(call, { value: null });
    const notes = saved().at(-1)!.notes;
    expect(notes.map((n) => [n.title, n.source])).toEqual([
      ["talk", "file"],
      ["Họp tuần", undefined],
    ]);
    expect(model.fileJob).toMatchObject({ phase: "done", noteId: notes[0].id, error: "" });
    expect(window.localStorage.getItem("fileJob")).toBeNull();
    expect(callsOf("file_job_cleanup").map((c) => c.args.jobId)).toEqual(["job-5"]);
  });
});
