import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Folder, Note } from "../lib/note-record";
import type { FakeCall, FakeShell } from "../shell/fake-shell";
import { flush, freshPage, mount, type Mounted } from "../test-support";
import type { ApplicationModel } from "./application-model";

let fake: FakeShell | undefined;
let page: Mounted | undefined;
let model: ApplicationModel;

// The model as the main window's page creates it, with a bridge whose `load_notes` and
// `save_notes` answer only when the test says so.
async function start(setup?: (shell: FakeShell) => void) {
  fake = await freshPage();
  fake!.respond("account_status", () => ({ signedIn: false }));
  fake!.respond("load_draft", () => null);
  setup?.(fake!);
  const { useApplicationModel } = await import("./application-model");
  function Probe() {
    model = useApplicationModel();
    return <p role="status">{model.status}</p>;
  }
  page = await mount(<Probe />);
  await flush();
}

afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

const callsOf = (command: string): FakeCall[] => fake!.calls.filter((c) => c.command === command);
const saved = () => callsOf("save_notes").map((c) => c.wire.payload as { notes: Note[]; groups: Folder[] });
const shown = () => page!.container.querySelector("[role=status]")!.textContent;

const stored: Note = {
  id: "n-stored",
  title: "Họp tuần",
  createdAt: "2024-05-01T08:00:00.000Z",
  updatedAt: "2024-05-01T09:00:00.000Z",
  duration: 60,
  groupID: "g-work",
  summary: "",
  transcript: "",
};
const work: Folder = { id: "g-work", name: "Công việc" };

async function answerLoad(index: number, answer: { notes: Note[]; groups: Folder[] } | { error: string }) {
  await act(async () => {
    const call = callsOf("load_notes")[index];
    if ("error" in answer) call.reject(answer.error);
    else call.resolve(answer);
  });
  await flush();
}

async function answerSaves() {
  for (const call of callsOf("save_notes")) await act(async () => call.resolve(null));
  await flush();
}

// Each test loads the page's modules afresh, which takes a while on a busy machine.
const slow = { timeout: 60_000 };

describe("changes made while the notes are loading", slow, () => {
  it("keeps a folder made before the load answered, beside the stored notes and folders", async () => {
    await start();
    expect(callsOf("load_notes")).toHaveLength(1);

    let id: string | null = null;
    await act(async () => {
      id = model.createGroup("Dự án");
    });
    await flush();
    expect(id).not.toBeNull();
    expect(model.noteGroups.map((f) => f.name)).toEqual(["Dự án"]);
    // Nothing may be written before the stored list is known: it would replace it.
    expect(saved()).toEqual([]);

    await answerLoad(0, { notes: [stored], groups: [work] });
    await answerSaves();

    const want = [work, { id: id!, name: "Dự án" }];
    expect(model.noteGroups).toEqual(want);
    expect(model.notes.map((n) => n.id)).toContain("n-stored");
    expect(saved().at(-1)).toEqual({ notes: [stored], groups: want });
  });

  it("merges notes added, changed and removed before the load into the loaded list", async () => {
    await start();
    let early = "";
    await act(async () => {
      early = model.newNote(null);
    });
    await act(async () => model.updateNote(early, { title: "Ghi chú sớm" }));
    let gone = "";
    await act(async () => {
      gone = model.newNote(null);
    });
    await act(async () => void model.deleteNote(gone));
    // A folder name that the stored folders already hold is not added a second time.
    await act(async () => void model.createGroup("công việc "));
    expect(saved()).toEqual([]);

    await answerLoad(0, { notes: [stored], groups: [work] });
    await answerSaves();

    const last = saved().at(-1)!;
    expect(last.groups).toEqual([work]);
    expect(last.notes.map((n) => [n.id, n.title])).toEqual([
      [early, "Ghi chú sớm"],
      ["n-stored", "Họp tuần"],
    ]);
  });
});

describe("a load that fails", slow, () => {
  it("shows the error and saves nothing over the file until a load succeeds", async () => {
    await start();
    await answerLoad(0, { error: "Too many open files (os error 24)" });
    expect(shown()).toBe("Không đọc được ghi chú: Too many open files (os error 24)");
    expect(model.notesLoaded).toBe(false);
    expect(saved()).toEqual([]);

    // A change made now is shown but not stored; it asks for the notes again.
    let id: string | null = null;
    await act(async () => {
      id = model.createGroup("Dự án");
    });
    await flush();
    expect(model.noteGroups.map((f) => f.name)).toEqual(["Dự án"]);
    expect(saved()).toEqual([]);
    expect(callsOf("load_notes")).toHaveLength(2);

    await answerLoad(1, { error: "Is a directory (os error 21)" });
    expect(shown()).toBe("Không đọc được ghi chú: Is a directory (os error 21)");
    await act(async () => void model.newNote(null));
    await flush();
    expect(saved()).toEqual([]);
    expect(callsOf("load_notes")).toHaveLength(3);

    // Once the notes are read, the changes join them and the whole list is stored.
    await answerLoad(2, { notes: [stored], groups: [work] });
    await answerSaves();
    expect(model.notesLoaded).toBe(true);
    expect(shown()).toBe("");
    const last = saved().at(-1)!;
    expect(last.groups).toEqual([work, { id: id!, name: "Dự án" }]);
    expect(last.notes.map((n) => n.id).slice(1)).toEqual(["n-stored"]);
    expect(last.notes).toHaveLength(2);
  });
});

describe("note sync", slow, () => {
  afterEach(() => window.localStorage.clear());

  // A note another device stored in the account, as the backend hands it out.
  const row = {
    note_id: "n-phone",
    rev: 1,
    seq: 5,
    deleted: null,
    body: {
      format: "quorvane.note/1",
      id: "n-phone",
      title: "Ghi chú từ điện thoại",
      titleAuto: false,
      createdAt: "2024-06-01T08:00:00.000Z",
      editedAt: "2024-06-01T08:30:00.000Z",
      duration: 0,
      kind: "manual",
      origin: "ios",
      folder: { id: "g-phone", name: "Điện thoại" },
      summary: "",
      lines: [],
      chat: [],
    },
  };

  function answerSync(user: string | null, rows = [row]) {
    fake!.respond("sync_user", () => user);
    fake!.respond("sync_pull", (args) => rows.filter((r) => r.seq > (args.after as number)));
    fake!.respond("sync_push", () => ({ error: "unexpected" }));
    fake!.respond("sync_realtime", () => null);
  }

  const storedSync = () => JSON.parse(window.localStorage.getItem("quorvane-note-sync") ?? "null");

  it("runs once the notes are loaded, stores what it pulled and records it only after the save", async () => {
    await start();
    answerSync("u-1");
    await flush();
    expect(callsOf("sync_user")).toEqual([]);

    await answerLoad(0, { notes: [stored], groups: [work] });
    await flush();
    expect(callsOf("sync_pull").map((c) => c.wire)).toEqual([{ after: 0, limit: 100 }]);
    // The pulled note is shown and being saved, but not yet taken as received.
    expect(model.notes.map((n) => n.id)).toEqual(["demo", "n-phone", "n-stored"]);
    expect(storedSync()).toBeNull();

    // The loaded list's save first, then the pulled note's on the same chain.
    await answerSaves();
    await answerSaves();
    await flush();
    const last = saved().at(-1)!;
    expect(last.notes.map((n) => [n.id, n.title])).toEqual([
      ["n-phone", "Ghi chú từ điện thoại"],
      ["n-stored", "Họp tuần"],
    ]);
    expect(last.groups).toEqual([work, { id: "g-phone", name: "Điện thoại" }]);
    expect(storedSync()).toMatchObject({ userID: "u-1", cursor: 5, notes: { "n-phone": { rev: 1 } } });
    expect(model.sync.isSynced("n-phone")).toBe(true);
    expect(callsOf("sync_push")).toEqual([]);
    expect(model.sync.error).toBeNull();
    expect(model.sync.syncing).toBe(false);
  });

  it("syncs at once when the account's e-mail becomes known or changes", async () => {
    await start();
    answerSync("u-1", []);
    let email: string | null = null;
    fake!.respond("account_status", () => ({ configured: true, email, balanceSeconds: 0 }));
    await answerLoad(0, { notes: [stored], groups: [work] });
    await flush();
    const runs = () => callsOf("sync_user").length;
    expect(runs()).toBe(1);

    for (const [next, want] of [["a@vidu.vn", 2], ["a@vidu.vn", 2], ["b@vidu.vn", 3], [null, 3]] as const) {
      email = next;
      await act(async () => model.refreshAccount());
      await flush();
      expect(runs()).toBe(want);
    }
  });

  it("pushes an edit of a synced note 3 s later, and syncs at once when the window gains focus", async () => {
    await start();
    answerSync("u-1", []);
    fake!.respond("sync_push", (args) => ({ rev: (args.baseRev as number) + 1 }));
    await answerLoad(0, { notes: [stored], groups: [work] });
    await answerSaves();
    await act(async () => model.sync.enable("n-stored"));
    await flush();
    const pushes = () => callsOf("sync_push").map((c) => [c.wire.baseRev, (c.wire.body as { title: string }).title]);
    expect(pushes()).toEqual([[0, "Họp tuần"]]);

    await act(async () => model.updateNote("n-stored", { title: "Họp tuần, bản sửa" }));
    await answerSaves();
    await vi.waitFor(() => expect(pushes()).toEqual([[0, "Họp tuần"], [1, "Họp tuần, bản sửa"]]), { timeout: 30_000, interval: 50 });

    const runs = callsOf("sync_user").length;
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(callsOf("sync_user")).toHaveLength(runs + 1);
  });
});

describe("the file job of the main window", () => {
  afterEach(() => window.localStorage.clear());
  const job = {
    jobId: "job-5",
    file: { path: "/home/u/talk.m4a", name: "talk.m4a", size: 1000, durationSeconds: 4, modifiedMs: 1_767_600_000_000 },
    language: "en",
    translate: true,
    startedAtMs: 1_767_600_000_000,
    followUp: { kind: null, instruction: "", scriptOnly: true },
  };

  it("resumes a stored job, adds its note once the notes are read and forgets the job once they are saved", async () => {
    window.localStorage.setItem("fileJob", JSON.stringify(job));
    await start((shell) =>
      shell.respond("file_job_status", () => ({ status: "completed", tokens: [[" Hello there", 0, 900, "1", "en", false]], charged_seconds: 4, audio_seconds: 4 })),
    );
    expect(callsOf("file_job_status").map((c) => c.args.jobId)).toEqual(["job-5"]);
    expect(model.fileJob?.phase).toBe("summarizing");
    expect(saved()).toEqual([]);
    await answerLoad(0, { notes: [stored], groups: [] });
    await answerSaves(); // the loaded list's own save
    const notes = saved().at(-1)!.notes;
    expect(notes.map((n) => [n.title, n.source])).toEqual([
      ["talk", "file"],
      ["Họp tuần", undefined],
    ]);
    expect(notes[0].transcriptSegments?.[0].cleanText).toBe("Hello there");
    // Not yet on disk: the job is still remembered and the transcript not cleaned up.
    expect(window.localStorage.getItem("fileJob")).not.toBeNull();
    expect(callsOf("file_job_cleanup")).toEqual([]);
    await answerSaves();
    expect(window.localStorage.getItem("fileJob")).toBeNull();
    expect(callsOf("file_job_cleanup").map((c) => c.args.jobId)).toEqual(["job-5"]);
    expect(model.fileJob?.phase).toBe("done");
    expect(model.fileJob?.noteId).toBe(notes[0].id);
  });

  it("is absent from any other window", async () => {
    window.localStorage.setItem("fileJob", JSON.stringify(job));
    await start((shell) => void (shell.shell.label = "island"));
    expect(model.fileJob).toBeNull();
    expect(callsOf("file_job_status")).toEqual([]);
    expect(window.localStorage.getItem("fileJob")).not.toBeNull();
  });
});
