import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note } from "../lib/note-record";
import type { FakeShell } from "../shell/fake-shell";
import { freshPage } from "../test-support";
import { testEngine, type TestEngine } from "./test-engine";
import { press, render, tick, type Rendered } from "./test-render";

const TOKEN = "abcdefghijklmnopqrstuv";
const OTHER = "ZYXWVUTSRQPONMLKJIHGFE";
const COPY_ID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const LATER = "Đã lưu vào tài khoản. Ghi chú sẽ hiện trong Ghi chú sau lần đồng bộ tới.";

let fake: FakeShell;
let shown: Rendered | undefined;
let engine: TestEngine;
let notes: Note[];
let opened: string[];
let queue: string[];

const noteOf = (id: string) => ({ id, title: "Được chia sẻ" }) as Note;

async function mountLinks() {
  const { default: SharedNoteLinks } = await import("./SharedNoteLinks");
  const view = () => <SharedNoteLinks engine={engine} notes={notes} onOpenNote={(id) => opened.push(id)} />;
  shown = await render(view());
  /** The model's notes list changed: the page renders again. */
  return async (next: Note[]) => {
    notes = next;
    await shown!.rerender(view());
  };
}

/** The shell announces a newly queued deep link. */
const announce = () => act(async () => fake.fire("app-link", null));
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"][aria-label="Lưu ghi chú được chia sẻ"]');
const heading = () => dialog()?.querySelector("h2")?.textContent;
const copies = () => fake.calls.filter((c) => c.command === "share_call").map((c) => c.wire);
const takes = () => fake.calls.filter((c) => c.command === "take_app_links").length;

beforeEach(async () => {
  vi.useFakeTimers();
  fake = (await freshPage())!;
  engine = testEngine();
  notes = [noteOf("demo")];
  opened = [];
  queue = [];
  fake.respond("take_app_links", () => queue.splice(0));
});
afterEach(() => {
  shown?.unmount();
  shown = undefined;
  fake.uninstall();
  vi.useRealTimers();
});

describe("shared-note links", () => {
  it("saves a link queued before start and opens its note when the same sync run brings it", async () => {
    queue.push(`quorvane://n/${TOKEN}`);
    fake.respond("share_call", () => ({ note_id: COPY_ID }));
    let arrive: (() => Promise<void>) | undefined;
    // The pulled copy keeps the id's letters as the account has them; ids match in lower case.
    engine.onSyncNow = () => void (arrive = () => notesChange([noteOf("demo"), noteOf(COPY_ID)]));
    const notesChange = await mountLinks();
    await tick();

    expect(copies()).toEqual([{ function: "copy_share", args: { p_token: TOKEN } }]);
    expect(engine.asked).toEqual(["syncNow"]);
    expect(heading()).toBe("Đang lưu ghi chú được chia sẻ…");
    expect(dialog()!.querySelector("button")).toBeNull();
    // Busy: neither the backdrop nor Escape closes it.
    await act(async () => void document.querySelector(".dialog-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(dialog()).not.toBeNull();

    await arrive!();
    expect(dialog()).toBeNull();
    expect(opened).toEqual([COPY_ID]);
    await tick(30_000);
    expect(dialog()).toBeNull();
  });

  it("says the note will come later when no sync brings it within 20 s", async () => {
    const notesChange = await mountLinks();
    fake.respond("share_call", () => ({ note_id: COPY_ID }));
    queue.push(`quorvane://n/${TOKEN}`);
    await announce();
    await tick();
    await tick(19_999);
    expect(heading()).toBe("Đang lưu ghi chú được chia sẻ…");
    await tick(1);
    expect(heading()).toBe("Đã lưu ghi chú");
    expect(dialog()!.querySelector(".dialog-text")?.textContent).toBe(LATER);
    // The wait is over: a late arrival does not open it over the user's page.
    await notesChange([noteOf("demo"), noteOf(COPY_ID.toLowerCase())]);
    expect(opened).toEqual([]);
    await press(dialog()!.querySelector("button"));
    expect(dialog()).toBeNull();
  });

  it.each([
    [() => ({ error: "not_found" }), "Link này không còn dùng được."],
    [() => ({}), "Chưa chia sẻ được ghi chú này."],
    [
      () => {
        throw "signed_out";
      },
      "Hãy đăng nhập tài khoản Quorvane (góc trái dưới) rồi bấm lại “Lưu vào Quorvane của tôi”.",
    ],
    [
      () => {
        throw "not_configured";
      },
      "Hãy đăng nhập tài khoản Quorvane (góc trái dưới) rồi bấm lại “Lưu vào Quorvane của tôi”.",
    ],
    [
      () => {
        throw "offline";
      },
      "Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau.",
    ],
  ])("shows why a link was not saved (%#)", async (answer, text) => {
    fake.respond("share_call", answer);
    queue.push(`quorvane://n/${TOKEN}`);
    await mountLinks();
    await tick();
    expect(heading()).toBe("Chưa lưu được ghi chú");
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toBe(text);
    expect(engine.asked).toEqual([]);
    expect(dialog()!.querySelector("button")?.textContent).toBe("OK");
    await act(async () => void document.querySelector(".dialog-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(dialog()).toBeNull();
  });

  it("skips links without a token and takes nothing more while a pass runs, then once after it", async () => {
    await mountLinks();
    await tick();
    expect(takes()).toBe(1);
    queue.push("quorvane://settings", `quorvane://n/${TOKEN}`);
    await announce();
    await tick();
    expect(copies()).toEqual([{ function: "copy_share", args: { p_token: TOKEN } }]);
    // The copy is still on its way: more links are announced.
    queue.push(`quorvane://n/${OTHER}`);
    await announce();
    await announce();
    await tick();
    expect(takes()).toBe(2);

    fake.calls.filter((c) => c.command === "share_call")[0].resolve({ error: "not_found" });
    await tick();
    expect(takes()).toBe(3);
    expect(copies().map((c) => (c.args as { p_token: string }).p_token)).toEqual([TOKEN, OTHER]);
  });

  it("treats a failed take as no links", async () => {
    fake.respond("take_app_links", () => {
      throw "unknown command";
    });
    await mountLinks();
    await tick();
    expect(takes()).toBe(1);
    expect(dialog()).toBeNull();
  });
});
