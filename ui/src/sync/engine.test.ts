import { describe, expect, it, vi } from "vitest";
import type { ChatMessage, Note } from "../lib/note-record";
import {
  NOTE_ERROR_OTHER,
  NOTE_ERROR_QUOTA,
  NOTE_ERROR_TOO_LARGE,
  RUN_ERROR_OFFLINE,
  RUN_ERROR_SERVER,
  RUN_ERROR_SIGNED_OUT,
} from "./engine";
import { note, rig, settle, type Rig } from "./fake-backend";
import { fingerprint, toRecord } from "./record";

const chat = (id: string, content: string, createdAt: string): ChatMessage => ({ id, role: "user", content, createdAt });

/** A note in the account as another client ("phone") stored it. */
function phoneStores(r: Rig, n: Note, changes: Record<string, unknown> = {}) {
  return r.backend.store(n.id, { ...toRecord(n, r.folders()), origin: "ios", ...changes });
}

/** A rig whose notes are already synced at revision 1 on both sides. */
async function synced(notes: Note[], options: Parameters<typeof rig>[0] = {}) {
  const r = rig({ notes, ...options });
  for (const n of notes) r.engine.enable(n.id);
  await r.pass();
  expect(r.backend.pushes.map((p) => [p.id, p.base])).toEqual(notes.map((n) => [n.id, 0]));
  r.backend.pushes.length = 0;
  r.backend.pulls.length = 0;
  return r;
}

describe("pulling", () => {
  it("takes 250 changed rows in pages of 100, 100 and 50, applying each page once and pushing none back", async () => {
    const r = rig();
    for (let i = 0; i < 250; i++) phoneStores(r, note(`p${String(i).padStart(3, "0")}`, { title: `Điện thoại ${i}` }));
    await r.pass();

    expect(r.backend.pulls).toEqual([0, 100, 200]);
    expect(r.applies.map((a) => a.put.length)).toEqual([100, 100, 50]);
    expect(r.notes()).toHaveLength(250);
    expect(r.note("p249")!.title).toBe("Điện thoại 249");
    expect(r.stored().cursor).toBe(250);
    expect(r.engine.isSynced("p000")).toBe(true);
    // What was received is what the account holds: nothing to send back.
    expect(r.backend.pushes).toEqual([]);
    expect(r.engine.error).toBeNull();
    expect(r.engine.lastSynced).toBe(r.timers.now);

    await r.pass();
    expect(r.backend.pulls.at(-1)).toBe(250);
    expect(r.applies).toHaveLength(3);
  });

  it("changes nothing for the echo of this device's own push", async () => {
    const r = await synced([note("n1")]);
    await r.pass();
    expect(r.backend.pulls).toEqual([0]);
    expect(r.applies).toEqual([]);
    expect(r.backend.pushes).toEqual([]);
    expect(r.stored().cursor).toBe(1);
  });

  it("merges a note edited here and in the account, applies it at once and pushes it in the same pass", async () => {
    const start = note("n1", { chatMessages: [chat("c0", "Ai làm?", "2024-05-01T08:10:00.000Z")] });
    const r = await synced([start]);
    r.edit("n1", {
      updatedAt: "2024-05-01T09:00:00.000Z",
      chatMessages: [...start.chatMessages!, chat("c-here", "Hạn chót?", "2024-05-01T09:00:00.000Z")],
    });
    phoneStores(r, { ...start, updatedAt: "2024-05-01T10:00:00.000Z", chatMessages: [...start.chatMessages!, chat("c-phone", "Ngân sách?", "2024-05-01T10:00:00.000Z")] });

    await r.pass();

    expect(r.applies).toHaveLength(1);
    const ids = (n: { chatMessages?: ChatMessage[] } | undefined) => n?.chatMessages?.map((m) => m.id);
    expect(ids(r.note("n1"))).toEqual(["c0", "c-here", "c-phone"]);
    expect(r.backend.pushes.map((p) => [p.id, p.base])).toEqual([["n1", 2]]);
    const chatIds = (r.backend.body("n1")!.chat as { id: string }[]).map((m) => m.id);
    expect(chatIds).toEqual(["c0", "c-here", "c-phone"]);
    expect(r.stored().notes.n1.rev).toBe(3);
  });

  it("keeps a rename made here when the account's newer copy only added a chat question", async () => {
    const start = note("n1");
    const r = await synced([start]);
    r.edit("n1", { title: "Họp ngân sách quý 3", titleEdited: true, updatedAt: "2024-05-01T09:00:00.000Z" });
    phoneStores(r, { ...start, updatedAt: "2024-05-01T10:00:00.000Z", chatMessages: [chat("c-phone", "Ai duyệt?", "2024-05-01T10:00:00.000Z")] });

    await r.pass();

    expect(r.note("n1")!.title).toBe("Họp ngân sách quý 3");
    expect(r.backend.body("n1")!.title).toBe("Họp ngân sách quý 3");
    expect(r.note("n1")!.chatMessages!.map((m) => m.content)).toEqual(["Ai duyệt?"]);
    expect((r.backend.body("n1")!.chat as { text: string }[]).map((m) => m.text)).toEqual(["Ai duyệt?"]);
  });

  it("removes a note deleted in the account and leaves an unsynced one here", async () => {
    const r = await synced([note("gone"), note("kept")]);
    r.backend.store("gone", null, "deleted");
    r.backend.store("kept", null, "unsynced");
    await r.pass();
    expect(r.notes().map((n) => n.id)).toEqual(["kept"]);
    expect(r.engine.isSynced("gone")).toBe(false);
    expect(r.engine.isSynced("kept")).toBe(false);
    expect(r.backend.pushes).toEqual([]);
  });

  it("adds the folder a received note is filed in", async () => {
    const r = rig({ folders: [{ id: "g1", name: "Việc nhà" }] });
    const filed = note("p1", { groupID: "g2" });
    r.backend.store("p1", toRecord(filed, [{ id: "g2", name: "Khách hàng" }]));
    await r.pass();
    expect(r.folders()).toEqual([
      { id: "g1", name: "Việc nhà" },
      { id: "g2", name: "Khách hàng" },
    ]);
    expect(r.note("p1")!.groupID).toBe("g2");
    expect(r.backend.pushes).toEqual([]);
  });
});

describe("rows this device cannot read", () => {
  const good = (id: string, seq: number) => ({ note_id: id, rev: 1, seq, deleted: null, body: toRecord(note(id, { title: `Tốt ${id}` }), []) });
  const bad: [string, Record<string, unknown>, number][] = [
    // name, the row, the cursor after the page
    ["a body that is a text", { note_id: "x", rev: 2, seq: 9, deleted: null, body: "garbage" }, 9],
    ["a body that is a list", { note_id: "x", rev: 2, seq: 9, deleted: null, body: [1, 2] }, 9],
    ["a body without lines", { note_id: "x", rev: 2, seq: 9, deleted: null, body: { ...toRecord(note("x"), []), lines: "none" } }, 9],
    ["a body whose chat is not a list", { note_id: "x", rev: 2, seq: 9, deleted: null, body: { ...toRecord(note("x"), []), chat: 7 } }, 9],
    ["a revision in text", { note_id: "x", rev: "2", seq: 9, deleted: null, body: toRecord(note("x"), []) }, 9],
    ["a fractional revision", { note_id: "x", rev: 2.5, seq: 9, deleted: null, body: toRecord(note("x"), []) }, 9],
    ["a sequence in text", { note_id: "x", rev: 2, seq: "9", deleted: null, body: toRecord(note("x"), []) }, 3],
    ["no sequence", { note_id: "x", rev: 2, deleted: null, body: toRecord(note("x"), []) }, 3],
  ];

  it.each(bad)("passes over %s: the others are applied, the cursor moves on, the note says so", async (_name, row, cursor) => {
    const r = await synced([note("x", { title: "Bản ở máy này" })]);
    r.backend.pages.push([good("a", 2), good("b", 3), row]);

    await r.pass();

    expect(r.notes().map((n) => n.id).sort()).toEqual(["a", "b", "x"]);
    expect(r.note("x")!.title).toBe("Bản ở máy này");
    expect(r.engine.noteError("x")).toBe(NOTE_ERROR_OTHER);
    expect(r.engine.noteErrors).toEqual({ x: NOTE_ERROR_OTHER });
    expect(r.stored().cursor).toBe(Math.max(cursor, 3));
    expect(r.stored().notes.x.rev).toBe(1);
    expect(r.engine.isSynced("a") && r.engine.isSynced("b")).toBe(true);
    expect(r.engine.error).toBeNull();
    expect(r.backend.pushes).toEqual([]);
  });

  it("does not merge an unreadable body into a note edited here, nor push over it", async () => {
    const r = await synced([note("x", { title: "Bản ở máy này" })]);
    r.edit("x", { title: "Bản ở máy này, đã sửa", updatedAt: "2024-05-01T09:00:00.000Z" });
    r.backend.store("x", { format: "quorvane.note/1", id: "x", title: "Không đọc được", editedAt: "2024-05-01T10:00:00.000Z", chat: [] });

    await r.pass();

    expect(r.applies).toEqual([]);
    expect(r.note("x")!.title).toBe("Bản ở máy này, đã sửa");
    expect(r.engine.noteError("x")).toBe(NOTE_ERROR_OTHER);
    expect(r.stored().cursor).toBe(2);
    expect(r.stored().notes.x.rev).toBe(1);
    expect(r.backend.pushes.map((p) => [p.id, p.base])).toEqual([["x", 1]]);
    expect(r.backend.body("x")!.title).toBe("Không đọc được");
  });

  it("ends the pull at a full page that does not move the cursor", async () => {
    const r = rig({ state: { userID: "user-a", cursor: 500 } });
    r.backend.pages.push(Array.from({ length: 100 }, (_, i) => ({ note_id: `old${i}`, rev: 1, seq: 400 + i, deleted: null, body: null })));
    await r.pass();
    expect(r.backend.pulls).toEqual([500]);
    expect(r.stored().cursor).toBe(500);
    expect(r.engine.error).toBeNull();
  });
});

describe("saving what was pulled", () => {
  it("records nothing when the save fails, and fails the pass", async () => {
    const r = await synced([note("n1")]);
    r.edit("n1", { title: "Sửa ở máy này", updatedAt: "2024-05-01T09:00:00.000Z" });
    phoneStores(r, note("p1"));
    r.saveOutcome = () => false;

    await r.pass();

    expect(r.engine.error).toBe(RUN_ERROR_SERVER);
    expect(r.stored().cursor).toBe(0);
    expect(r.engine.isSynced("p1")).toBe(false);
    expect(r.backend.pushes).toEqual([]);

    r.saveOutcome = () => true;
    await r.pass();
    expect(r.backend.pulls).toEqual([0, 0]);
    expect(r.engine.isSynced("p1")).toBe(true);
    expect(r.stored().cursor).toBe(2);
    expect(r.backend.body("n1")!.title).toBe("Sửa ở máy này");
    expect(r.engine.error).toBeNull();
  });

  it("pushes only after the save of the pulled page has finished", async () => {
    const r = await synced([note("n1")]);
    r.edit("n1", { title: "Sửa ở máy này", updatedAt: "2024-05-01T09:00:00.000Z" });
    phoneStores(r, note("p1"));
    let finish: (ok: boolean) => void = () => undefined;
    r.saveOutcome = () => new Promise<boolean>((resolve) => (finish = resolve));

    await r.pass();
    await settle();
    expect(r.engine.syncing).toBe(true);
    expect(r.backend.pushes).toEqual([]);
    expect(r.stored().cursor).toBe(0);

    finish(true);
    await settle();
    expect(r.engine.syncing).toBe(false);
    expect(r.backend.pushes.map((p) => p.id)).toEqual(["n1"]);
    expect(r.stored().cursor).toBe(2);
  });
});

describe("pushing", () => {
  it("applies three merges on three conflicts, records nothing, and starts again from the stored revision", async () => {
    const start = note("n1");
    const r = await synced([start]);
    r.edit("n1", { title: "Sửa ở máy này", updatedAt: "2024-05-01T09:00:00.000Z" });
    let k = 0;
    r.backend.script = (push) => {
      if (push.base === 7 || push.base === 1) {
        k += 1;
        const phone = { ...start, updatedAt: "2024-05-01T08:30:00.000Z", chatMessages: [chat(`c${k}`, `Câu ${k}`, `2024-05-01T08:0${k}:00.000Z`)] };
        return { conflict: true, rev: 7, body: toRecord(phone, []) };
      }
      return undefined;
    };
    r.backend.pages.push([]);
    await r.pass();

    expect(r.backend.pushes.map((p) => p.base)).toEqual([1, 7, 7]);
    expect(r.applies).toHaveLength(3);
    expect(r.note("n1")!.chatMessages!.map((m) => m.id)).toEqual(["c1", "c2", "c3"]);
    expect(r.note("n1")!.title).toBe("Sửa ở máy này");
    expect(r.stored().notes.n1.rev).toBe(1);
    expect(r.engine.error).toBeNull();

    r.backend.script = null;
    r.backend.pages.push([]);
    await r.pass();
    expect(r.backend.pushes.map((p) => p.base)).toEqual([1, 7, 7, 1]);
  });

  it("never pushes over an account copy it cannot read", async () => {
    const r = rig({ notes: [note("n1")] });
    r.engine.enable("n1");
    r.backend.script = () => ({ conflict: true, rev: 4, body: { format: "quorvane.note/1", id: "n1", lines: 3 } });
    await r.pass();
    expect(r.backend.pushes).toHaveLength(1);
    expect(r.applies).toEqual([]);
    expect(r.engine.noteError("n1")).toBe(NOTE_ERROR_OTHER);
    expect(r.stored().notes.n1.rev).toBe(0);
  });

  it("shows a refusal as too large, pushes the others, and sends that content only once", async () => {
    const r = rig({ notes: [note("big"), note("small")] });
    r.engine.enableAll();
    r.backend.script = (push) => (push.id === "big" ? { error: "too_large" } : undefined);
    await r.pass();

    expect(r.engine.noteError("big")).toBe(NOTE_ERROR_TOO_LARGE);
    expect(r.engine.isSynced("big")).toBe(true);
    expect(r.backend.rows.has("small")).toBe(true);

    await r.pass();
    await r.pass();
    expect(r.backend.pushes.map((p) => p.id)).toEqual(["big", "small"]);
    expect(r.engine.noteError("big")).toBe(NOTE_ERROR_TOO_LARGE);

    // Changed content is tried again, and accepted it clears the text.
    r.edit("big", { transcript: "ngắn hơn", updatedAt: "2024-05-01T09:00:00.000Z" });
    r.backend.script = null;
    await r.pass();
    expect(r.backend.pushes.map((p) => p.id)).toEqual(["big", "small", "big"]);
    expect(r.engine.noteError("big")).toBeUndefined();
  });

  it("tries a note refused for quota again on every pass", async () => {
    const r = rig({ notes: [note("n1")] });
    r.engine.enable("n1");
    r.backend.script = () => ({ error: "quota" });
    await r.pass();
    await r.pass();
    expect(r.backend.pushes.map((p) => p.id)).toEqual(["n1", "n1"]);
    expect(r.engine.noteError("n1")).toBe(NOTE_ERROR_QUOTA);
  });

  it("does not serialise unchanged notes again on idle passes", async () => {
    const spy = vi.fn(toRecord);
    const notes = Array.from({ length: 5 }, (_, i) => note(`n${i}`));
    const r = rig({ notes, records: { toRecord: spy } });
    r.engine.enableAll();
    await r.pass();
    expect(r.backend.pushes).toHaveLength(5);

    spy.mockClear();
    await r.pass();
    await r.pass();
    expect(spy).not.toHaveBeenCalled();

    r.edit("n3", { title: "Đổi tên", updatedAt: "2024-05-01T09:00:00.000Z" });
    await r.pass();
    expect(spy.mock.calls.map(([n]) => n.id)).toEqual(["n3"]);
    expect(r.backend.pushes.map((p) => p.id).slice(5)).toEqual(["n3"]);
  });
});

describe("deleting and stopping sync", () => {
  it("forgets a note on this device only: a later row for it is passed over until it is synced again", async () => {
    const r = await synced([note("n1")]);
    const entry = r.stored().notes.n1;
    expect(r.engine.forget(["n1"], false)).toEqual({ n1: entry });
    r.edit("n1", { title: "Vẫn ở máy này" });
    phoneStores(r, note("n1", { title: "Từ điện thoại" }));
    await r.timers.advance(8_000);
    expect(r.backend.pulls).toEqual([0]);
    expect(r.applies).toEqual([]);
    expect(r.backend.pushes).toEqual([]);
    expect(r.stored().ignored).toEqual(["n1"]);

    r.engine.enable("n1");
    expect(r.stored().ignored).toEqual([]);
    expect(r.engine.isSynced("n1")).toBe(true);
  });

  it("pushes a deletion 8 s after forget, unless it was undone before", async () => {
    const r = await synced([note("n1"), note("n2")]);
    const removed = r.engine.forget(["n1"], true);
    await r.timers.advance(5_000);
    r.engine.restore(removed);
    await r.timers.advance(5_000);
    expect(r.backend.pushes).toEqual([]);
    expect(r.engine.isSynced("n1")).toBe(true);

    r.engine.forget(["n2"], true);
    await r.timers.advance(7_999);
    expect(r.backend.pushes).toEqual([]);
    await r.timers.advance(1);
    expect(r.backend.pushes.map((p) => [p.id, p.base, p.body, p.deleted])).toEqual([["n2", 1, null, "deleted"]]);
    expect(r.stored().tombstones).toEqual({});
  });

  it("stops syncing: a stored note leaves the account, a never-stored one sends nothing", async () => {
    const r = await synced([note("stored")]);
    r.add(note("fresh"));
    r.backend.script = () => ({ error: "quota" });
    r.engine.enable("fresh");
    await r.timers.advance(0);
    r.backend.script = null;
    r.backend.pushes.length = 0;

    r.engine.disable("fresh");
    r.engine.disable("stored");
    await r.timers.advance(0);
    expect(r.backend.pushes.map((p) => [p.id, p.base, p.deleted])).toEqual([["stored", 1, "unsynced"]]);
    expect(r.engine.noteError("fresh")).toBeUndefined();
    expect(r.notes().map((n) => n.id).sort()).toEqual(["fresh", "stored"]);
  });
});

describe("another account", () => {
  it("starts from cursor 0 with nothing synced, and auto-sync only takes notes made from now on", async () => {
    const old = note("old", { createdAt: "2024-05-01T08:00:00.000Z" });
    const r = rig({
      notes: [old],
      state: { userID: "user-a", cursor: 40, notes: { old: { rev: 3, fingerprint: "x" } }, tombstones: { t: { rev: 2, kind: "deleted" } }, autoSync: true, autoSyncSince: 0 },
    });
    r.user = "user-b";
    await r.pass();

    expect(r.backend.pulls).toEqual([0]);
    expect(r.backend.pushes).toEqual([]);
    expect(r.stored()).toMatchObject({ userID: "user-b", cursor: 0, notes: {}, tombstones: {}, autoSync: true, autoSyncSince: r.timers.now });

    r.add(note("new", { createdAt: new Date(r.timers.now + 1000).toISOString() }));
    r.engine.notesChanged();
    await r.timers.advance(3_000);
    expect(r.backend.pushes.map((p) => p.id)).toEqual(["new"]);
    expect(r.notes().map((n) => n.id)).toEqual(["new", "old"]);
  });

  it("does nothing while signed out and shows no error", async () => {
    const r = rig({ notes: [note("n1")], user: null });
    r.engine.enable("n1");
    await r.pass();
    expect(r.backend.pulls).toEqual([]);
    expect(r.engine.error).toBeNull();
    expect(r.engine.lastSynced).toBeNull();
  });
});

describe("run errors", () => {
  it.each([
    ["offline", RUN_ERROR_OFFLINE],
    ["signed_out", RUN_ERROR_SIGNED_OUT],
    ["not_configured", RUN_ERROR_SIGNED_OUT],
    ["unavailable", RUN_ERROR_SERVER],
    [new TypeError("boom"), RUN_ERROR_SERVER],
  ])("a %s failure shows its text and the next good pass clears it", async (code, text) => {
    const r = await synced([note("n1")]);
    r.edit("n1", { title: "Sửa", updatedAt: "2024-05-01T09:00:00.000Z" });
    for (const command of ["pull", "push"] as const) {
      r.backend.failure = { command, code };
      await r.pass();
      expect(r.engine.error).toBe(text);
      expect(r.engine.syncing).toBe(false);
    }
    // The tries left nothing recorded, so the note is still sent once sync works.
    r.backend.failure = null;
    await r.pass();
    expect(r.engine.error).toBeNull();
    expect(r.backend.body("n1")!.title).toBe("Sửa");
  });
});

describe("when runs happen", () => {
  it("runs 3 s after an edit of a synced note, at once on enable, and coalesces triggers during a run", async () => {
    const r = await synced([note("n1")]);
    r.edit("n1", { title: "Một", updatedAt: "2024-05-01T09:00:00.000Z" });
    r.engine.notesChanged();
    await r.timers.advance(2_999);
    expect(r.backend.pushes).toEqual([]);
    await r.timers.advance(1);
    expect(r.backend.pushes.map((p) => p.id)).toEqual(["n1"]);

    // Several triggers while a run waits on the network make one more pass, not several.
    let release: () => void = () => undefined;
    r.backend.pulls.length = 0;
    const pull = r.backend.pull.bind(r.backend);
    r.backend.pull = (after, limit) => new Promise((resolve) => (release = () => resolve(pull(after, limit))));
    r.engine.syncNow();
    await r.timers.advance(0);
    r.engine.syncNow();
    r.engine.notesChanged();
    r.engine.enable("n1");
    release();
    await settle();
    release();
    await settle();
    expect(r.backend.pulls).toHaveLength(2);
    expect(r.engine.syncing).toBe(false);
  });

  it("runs at once on start, then every 60 s", async () => {
    const r = rig();
    await r.timers.advance(0);
    expect(r.backend.pulls).toEqual([0]);
    await r.timers.advance(60_000);
    await r.timers.advance(60_000);
    expect(r.backend.pulls).toEqual([0, 0, 0]);
    r.engine.dispose();
    await r.timers.advance(120_000);
    expect(r.backend.pulls).toHaveLength(3);
  });

  it("keeps a fingerprint that matches the note's record", async () => {
    const n = note("n1");
    const r = await synced([n]);
    expect(r.stored().notes.n1.fingerprint).toBe(fingerprint(toRecord(n, [])));
  });
});
