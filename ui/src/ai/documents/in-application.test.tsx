import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Note } from "../../lib/note-record";
import type { ApplicationModel } from "../../model";
import type { FakeCall, FakeShell } from "../../shell/fake-shell";
import { flush, freshPage, mount, type Mounted } from "../../test-support";

let fake: FakeShell | undefined;
let page: Mounted | undefined;
let model: ApplicationModel;

afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

const stored: Note = {
  id: "n1",
  title: "Cuộc họp · 01/05/2024, 09:00",
  createdAt: "2024-05-01T09:00:00.000Z",
  updatedAt: "2024-05-01T10:00:00.000Z",
  duration: 3600,
  groupID: null,
  summary: "",
  transcript: "Hà: chốt ngân sách quý 3\nMinh: đồng ý",
};

// The application model of the main window, its stored notes answered at once.
async function start() {
  fake = await freshPage();
  fake!.respond("account_status", () => ({ signedIn: false }));
  fake!.respond("load_draft", () => null);
  fake!.respond("load_notes", () => ({ notes: [stored], groups: [] }));
  fake!.respond("save_notes", () => null);
  const { useApplicationModel } = await import("../../model");
  function Probe() {
    model = useApplicationModel();
    return null;
  }
  page = await mount(<Probe />);
  await flush();
}

const callsOf = (command: string): FakeCall[] => fake!.calls.filter((c) => c.command === command);
const lastSaved = () => (callsOf("save_notes").at(-1)!.wire.payload as { notes: Note[] }).notes;

describe("the documents model and titling in the application", { timeout: 60_000 }, () => {
  it("titles a loaded note with an automatic title and stores it", async () => {
    await start();
    expect(callsOf("suggest_title").map((c) => c.wire)).toEqual([{ transcript: stored.transcript }]);
    await act(async () => callsOf("suggest_title")[0].resolve("Chốt ngân sách quý 3"));
    await flush();
    expect(lastSaved()).toEqual([{ ...stored, title: "Chốt ngân sách quý 3", source: "meeting" }]);
    expect(model.notes.find((n) => n.id === "n1")!.title).toBe("Chốt ngân sách quý 3");
  });

  it("writes a document into the note and stores it", async () => {
    await start();
    let written: Promise<string | undefined> | undefined;
    await act(async () => {
      written = model.noteDocuments.write("n1", { kind: "meeting", length: "medium", instruction: "" });
    });
    expect(model.noteDocuments.statuses.n1).toEqual({ options: { kind: "meeting", length: "medium", instruction: "" } });
    await act(async () => callsOf("write_document")[0].resolve({ markdown: "# Biên bản", digest: [], incomplete: false }));
    await flush();
    const id = await written!;
    expect(lastSaved()[0].documents).toMatchObject([{ id, kind: "meeting", markdown: "# Biên bản" }]);
    expect(model.noteDocuments.statuses).toEqual({});
  });
});
