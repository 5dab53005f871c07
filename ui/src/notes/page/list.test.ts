import { describe, expect, it } from "vitest";
import type { Note } from "../../lib/note-record";
import { dayKey, matchesSearch } from "../text-forms";
import { clickSelection, dayCounts, dayGroups, dayLevel, isUntouched, listedNotes, monthGrid, notesInMonth, rowMeta, searchMatcher, toggleAll } from "./list";

const at = (day: number, hour = 9) => new Date(2026, 2, day, hour).toISOString();
const note = (id: string, extra: Partial<Note> = {}): Note => ({
  id,
  title: id,
  createdAt: at(1),
  updatedAt: at(1),
  duration: 0,
  summary: "",
  transcript: "",
  groupID: null,
  ...extra,
});

describe("search", () => {
  const notes = [
    note("a", { title: "Cuộc họp tuần" }),
    note("b", { summary: "Đã chốt ngân sách quý" }),
    note("c", { transcript: "ĐÀO tạo nhân viên mới" }),
    note("d", { documents: [{ id: "x", kind: "post", markdown: "# Bài đăng về Hà Nội", createdAt: at(1) }] }),
    note("e", { summaryMarkdown: "- [ ] gửi **báo cáo**" }),
  ];
  it.each([
    ["hop", ["a"]],
    ["", ["a", "b", "c", "d", "e"]],
    ["   ", ["a", "b", "c", "d", "e"]],
    ["ngan sach", ["b"]],
    ["dao tao", ["c"]],
    ["ha noi", ["d"]],
    ["bao cao", ["e"]],
    ["hop ngan", []],
    ["TUẦN", ["a"]],
  ])("%j finds %j, as the uncached search does", (query, ids) => {
    const found = notes.filter(searchMatcher(query));
    expect(found.map((n) => n.id)).toEqual(ids);
    expect(notes.filter((n) => matchesSearch(n, query)).map((n) => n.id)).toEqual(ids);
  });

  it("an edited note (a new object) is searched by its new text", () => {
    const before = note("a", { title: "Cuộc họp" });
    expect(searchMatcher("hop")(before)).toBe(true);
    const after = { ...before, title: "Phỏng vấn" };
    expect(searchMatcher("hop")(after)).toBe(false);
    expect(searchMatcher("phong van")(after)).toBe(true);
  });

  it("notes from elsewhere with ill-typed documents are searched by what they have", () => {
    const odd = note("o", { documents: [{ id: "x", kind: "post", createdAt: at(1) } as never, null as never, { markdown: 7 } as never] });
    expect(searchMatcher("x")(odd)).toBe(false);
    expect(searchMatcher("o")(odd)).toBe(true);
  });
});

describe("list, days and calendar", () => {
  const folders = [{ id: "f", name: "Việc" }];
  const notes = [
    note("old", { createdAt: at(2, 8) }),
    note("new", { createdAt: at(3, 10), groupID: "f" }),
    note("mid", { createdAt: at(2, 15) }),
    note("lost", { createdAt: at(2, 9), groupID: "gone" }),
  ];

  it.each([
    ["all", ["new", "mid", "lost", "old"]],
    ["inbox", ["mid", "lost", "old"]],
    ["f", ["new"]],
  ])("scope %s lists %j newest first", (scope, ids) => {
    expect(listedNotes(notes, scope, folders, "").map((n) => n.id)).toEqual(ids);
  });

  it("groups consecutive notes of a day and counts the days", () => {
    const list = listedNotes(notes, "all", folders, "");
    expect(dayGroups(list).map((g) => [g.key, g.notes.map((n) => n.id)])).toEqual([
      [dayKey(at(3)), ["new"]],
      [dayKey(at(2)), ["mid", "lost", "old"]],
    ]);
    const counts = dayCounts(list);
    expect(counts.get(dayKey(at(2)))).toBe(3);
    expect(notesInMonth(counts, { year: 2026, month: 2 })).toBe(4);
    expect(notesInMonth(counts, { year: 2026, month: 1 })).toBe(0);
  });

  it.each([
    [0, 0],
    [1, 1],
    [2, 2],
    [3, 2],
    [4, 3],
    [40, 3],
  ])("a day with %i notes has level %i", (count, level) => {
    expect(dayLevel(count)).toBe(level);
  });

  it.each([
    // March 2026 starts on a Sunday: six blanks in a Monday-first week.
    [{ year: 2026, month: 2 }, 6, 31],
    // June 2026 starts on a Monday.
    [{ year: 2026, month: 5 }, 0, 30],
    [{ year: 2024, month: 1 }, 3, 29],
  ])("month %j has %i blank cells and %i days", (month, blanks, days) => {
    const grid = monthGrid(month);
    expect(grid.blanks).toBe(blanks);
    expect(grid.days.length).toBe(days);
    expect(grid.days[0]).toBe(dayKey(new Date(month.year, month.month, 1)));
  });
});

describe("rows", () => {
  it.each([
    [{ duration: 0 }, ""],
    [{ duration: 59 }, ""],
    [{ duration: 90 }, "2 phút"],
    [{ duration: 3600, documents: [{ id: "1", kind: "post", markdown: "", createdAt: "" }] }, "60 phút · 1 bài AI viết"],
    [{ duration: Number.NaN, documents: "odd" as never }, ""],
  ])("%j shows meta %j", (extra, meta) => {
    expect(rowMeta(note("n", extra as Partial<Note>))).toBe(meta);
  });

  it.each([
    [{ title: "Ghi chú mới" }, true],
    [{ title: "Ghi chú mới", summary: "  \n" }, true],
    [{ title: "Ghi chú mới", summaryMarkdown: "x" }, false],
    [{ title: "Ghi chú mới", summary: "đã viết" }, false],
    [{ title: "Họp" }, false],
  ])("a fresh note %j left untouched: %s", (extra, untouched) => {
    expect(isUntouched(note("n", extra))).toBe(untouched);
  });
});

describe("selection mode", () => {
  const rows = [
    note("demo", { isDemo: true }),
    note("r2"),
    note("r3", { saving: true }),
    note("r4"),
    note("r5"),
    note("r6"),
  ];
  const ids = (s: Set<string>) => [...s].sort();

  it.each([
    // [selected before, anchor, clicked, shift, selected after]
    [[], null, "r2", false, ["r2"]],
    [["r2"], "r2", "r2", false, []],
    [["r2"], "r2", "r5", true, ["r2", "r4", "r5"]],
    [["r2"], "r2", "r5", false, ["r2", "r5"]],
    [[], null, "r5", true, ["r5"]],
    [["r2", "r4", "r5", "r6"], "r2", "r6", true, []],
    [["r6"], "r6", "demo", true, ["r2", "r4", "r5", "r6"]],
  ])("from %j with anchor %s, clicking %s (shift %s) gives %j", (before, anchor, clicked, shift, after) => {
    expect(ids(clickSelection(rows, new Set(before), anchor, clicked, shift))).toEqual(after);
  });

  it("select all picks the deletable notes, and deselects them when all are picked", () => {
    const all = toggleAll(new Set(), rows);
    expect(ids(all)).toEqual(["r2", "r4", "r5", "r6"]);
    expect(ids(toggleAll(all, rows))).toEqual([]);
    expect(ids(toggleAll(new Set(["r2", "other"]), rows.slice(3)))).toEqual(["other", "r2", "r4", "r5", "r6"]);
  });
});
