import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import { byText, click, flush, freshPage, mount, typeAndSubmit, type Mounted } from "../test-support";

let fake: FakeShell | undefined;
let page: Mounted | undefined;

const FOLDERS = [
  { id: "f1", name: "Công việc" },
  { id: "f2", name: "Cá nhân" },
];
const NOTES = [
  { id: "n1", title: "A", groupID: "f1", createdAt: "", updatedAt: "", duration: 0, summary: "", transcript: "" },
  { id: "n2", title: "B", groupID: "f1", createdAt: "", updatedAt: "", duration: 0, summary: "", transcript: "" },
];

async function openFrame(folders = FOLDERS): Promise<Mounted> {
  fake = await freshPage();
  fake!.respond("load_notes", () => ({ notes: NOTES, groups: folders }));
  fake!.respond("load_draft", () => null);
  fake!.respond("save_notes", () => null);
  fake!.respond("account_status", () => ({}));
  const { default: AppFrame } = await import("./AppFrame");
  page = await mount(<AppFrame />);
  await flush();
  return page;
}

const lastSaved = () => {
  const saves = fake!.calls.filter((c) => c.command === "save_notes");
  return saves[saves.length - 1]?.wire.payload as { notes: { id: string; groupID: string | null }[]; groups: { id: string; name: string }[] };
};
const folderEntry = (name: string) =>
  [...page!.container.querySelectorAll(".folder-entry")].find((e) => e.querySelector(".entry-label")?.textContent === name);
const dialog = () => document.querySelector<HTMLFormElement>('[role="dialog"]');

async function openMenu(name: string, item: string) {
  await click(page!.container.querySelector(`[aria-label="Tùy chọn thư mục ${name}"]`));
  await click(byText(document, '[role="menuitem"]', item));
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

describe("application frame", () => {
  it("shows the six pages, counts the demo note with the loaded notes and saves them at once", async () => {
    await openFrame();
    const entries = [...page!.container.querySelectorAll(".page-entry")].map((e) => e.getAttribute("aria-label"));
    expect(entries).toEqual(["Trang chủ", "Ghi chú", "Phiên dịch", "Xem video", "Dịch file · link", "Cài đặt"]);
    expect(page!.container.querySelector('.page-entry[aria-current="page"]')?.getAttribute("aria-label")).toBe("Trang chủ");
    expect(page!.container.querySelector('[aria-label="Ghi chú"] .entry-count')?.textContent).toBe("3");
    expect(folderEntry("Công việc")?.querySelector(".entry-count")?.textContent).toBe("2");
    // stored without the demo note
    expect(lastSaved().notes.map((n) => n.id)).toEqual(["n1", "n2"]);
  });

  it("creates a folder with a trimmed name, refuses duplicates ignoring case and blanks", async () => {
    await openFrame();
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    expect(dialog()?.getAttribute("aria-label")).toBe("Tạo thư mục");
    const input = dialog()!.querySelector("input")!;
    expect(document.activeElement).toBe(input);

    for (const bad of ["  công VIỆC ", "   "]) {
      await typeAndSubmit(input, bad);
      expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("Tên thư mục không được trống hoặc trùng.");
    }
    await typeAndSubmit(input, "  Dự án  ");
    expect(dialog()).toBeNull();
    const created = lastSaved().groups.find((g) => g.name === "Dự án");
    expect(created).toBeDefined();
    // the new folder becomes the scope and the notes page shows
    expect(folderEntry("Dự án")?.classList.contains("active")).toBe(true);
    expect(page!.container.querySelector('.page-entry[aria-current="page"]')?.getAttribute("aria-label")).toBe("Ghi chú");
  });

  it("renames a folder, refusing another folder's name", async () => {
    await openFrame();
    await openMenu("Công việc", "Đổi tên");
    const input = dialog()!.querySelector("input")!;
    expect(input.value).toBe("Công việc");
    await typeAndSubmit(input, "cá nhân");
    expect(dialog()?.textContent).toContain("Tên thư mục không được trống hoặc trùng.");
    await typeAndSubmit(input, " CÔNG VIỆC ");  // its own name in another case is fine
    expect(dialog()).toBeNull();
    expect(lastSaved().groups[0]).toEqual({ id: "f1", name: "CÔNG VIỆC" });
  });

  it("deleting the scoped folder moves the scope to all; deleting another leaves it", async () => {
    await openFrame();
    await click(folderEntry("Cá nhân"));
    await openMenu("Công việc", "Xóa thư mục");
    expect(dialog()?.textContent).toContain("Ghi chú trong thư mục vẫn còn ở Tất cả.");
    await click(byText(dialog()!, "button", "Xóa"));
    expect(folderEntry("Cá nhân")?.classList.contains("active")).toBe(true);
    expect(lastSaved().notes.every((n) => n.groupID === null)).toBe(true);
    expect(lastSaved().groups.map((g) => g.id)).toEqual(["f2"]);

    await openMenu("Cá nhân", "Xóa thư mục");
    await click(byText(dialog()!, "button", "Xóa"));
    expect(folderEntry("Tất cả")?.classList.contains("active")).toBe(true);
  });

  it("closes the folder menu on a press outside and on a second press of its button", async () => {
    await openFrame();
    const button = page!.container.querySelector<HTMLElement>('[aria-label="Tùy chọn thư mục Công việc"]')!;
    await click(button);
    expect(document.querySelector(".folder-menu")).not.toBeNull();
    await click(button);
    expect(document.querySelector(".folder-menu")).toBeNull();
    await click(button);
    await act(async () => {
      document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    });
    expect(document.querySelector(".folder-menu")).toBeNull();
  });

  it("a backdrop press and Hủy close a dialog without change", async () => {
    await openFrame();
    const saves = fake!.calls.length;
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    await click(byText(dialog()!, "button", "Hủy"));
    expect(dialog()).toBeNull();
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    await act(async () => {
      document.querySelector(".dialog-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(dialog()).toBeNull();
    expect(fake!.calls.length).toBe(saves);
  });

  it("draws a folder dialog at the document's root, with the shared dialog pieces, and Escape closes it", async () => {
    await openFrame();
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    const backdrop = document.querySelector(".dialog-backdrop")!;
    // Inside the sidebar, its backdrop blur would make the sidebar the box the fixed backdrop fills.
    expect(backdrop.parentElement).toBe(document.body);
    expect(backdrop.closest("aside")).toBeNull();
    expect(dialog()!.parentElement).toBe(backdrop);
    expect(dialog()!.classList.contains("app-dialog")).toBe(true);
    const buttons = [...dialog()!.querySelectorAll(".dialog-actions button")].map((b) => [b.textContent, b.className]);
    expect(buttons).toEqual([["Hủy", "pill-btn"], ["Lưu", "pill-btn primary"]]);
    await typeAndSubmit(dialog()!.querySelector("input")!, "Công việc");
    expect(dialog()!.querySelector(".dialog-error")?.textContent).toBe("Tên thư mục không được trống hoặc trùng.");

    await act(async () => {
      dialog()!.querySelector("input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(dialog()).toBeNull();
    expect(document.querySelector(".dialog-backdrop")).toBeNull();
  });

  it("words an empty folder name itself, with no browser form check", async () => {
    await openFrame();
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    const input = dialog()!.querySelector("input")!;
    expect(input.validationMessage).toBe("");
    await typeAndSubmit(input, "");
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("Tên thư mục không được trống hoặc trùng.");
    expect(input.getAttribute("aria-required")).toBe("true");
  });

  it("treats a name typed with combining marks as the composed name it looks like", async () => {
    await openFrame();
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    const input = dialog()!.querySelector("input")!;
    const decomposed = (text: string) => text.normalize("NFD");
    expect(decomposed("Cá nhân")).not.toBe("Cá nhân");
    await typeAndSubmit(input, decomposed("cá NHÂN"));
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("Tên thư mục không được trống hoặc trùng.");
    await typeAndSubmit(input, decomposed(" Dự án Việt "));
    expect(dialog()).toBeNull();
    expect(lastSaved().groups.map((g) => g.name)).toEqual(["Công việc", "Cá nhân", "Dự án Việt"]);
    expect(lastSaved().groups[2].name).toBe("Dự án Việt".normalize("NFC"));

    // A folder stored decomposed by an earlier run still blocks its composed twin.
    page!.unmount();
    await openFrame([{ id: "f9", name: decomposed("Họp tuần") }]);
    await click(page!.container.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    await typeAndSubmit(dialog()!.querySelector("input")!, "họp tuần");
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("Tên thư mục không được trống hoặc trùng.");
  });

  it("comes back collapsed after a restart, with counts in tooltips and the new-folder entry", async () => {
    await openFrame();
    await click(page!.container.querySelector('[aria-label="Thu gọn thanh điều hướng"]'));
    expect(localStorage.getItem("sidebarCollapsed")).toBe("true");
    page!.unmount();
    await openFrame();
    const sidebar = page!.container.querySelector("aside")!;
    expect(sidebar.classList.contains("sidebar-collapsed")).toBe(true);
    expect(sidebar.querySelector('[aria-label="Mở rộng thanh điều hướng"]')?.getAttribute("aria-expanded")).toBe("false");
    expect(sidebar.querySelector('[aria-label="Ghi chú"]')?.getAttribute("title")).toBe("Ghi chú (3)");
    expect(folderEntry("Công việc")?.getAttribute("title")).toBe("Công việc (2)");
    expect(folderEntry("Thư mục mới")?.getAttribute("title")).toBe("Tạo thư mục");
    expect(sidebar.querySelector(".folder-caption")).toBeNull();
  });

  it("the theme button cycles through the six themes and back", async () => {
    localStorage.setItem("theme", "light");
    localStorage.setItem("noelSwitched2026", "1");
    await openFrame();
    const seen: string[] = [];
    for (let i = 0; i < 6; i++) {
      const button = page!.container.querySelector<HTMLElement>(".theme-button")!;
      seen.push(button.getAttribute("aria-label")!);
      await click(button);
    }
    expect(seen[0]).toBe("Chuyển sang giao diện Tối");
    expect(seen[5]).toBe("Chuyển sang giao diện Sáng");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("theme")).toBe("light");
  });

  it("shows the home, interpreter and settings pages, and only the status line in the slots of pages not in this build", async () => {
    await openFrame();
    const stage = () => page!.container.querySelector(".page-stage")!;
    expect(stage().querySelector("h1")?.textContent).toBe("Tóm tắt cuộc họp");
    await click(page!.container.querySelector('[aria-label="Phiên dịch"]'));
    expect(stage().querySelector("h1")?.textContent).toBe("Phiên dịch trực tiếp");
    await click(page!.container.querySelector('[aria-label="Xem video"]'));
    expect([...stage().children].map((c) => c.className)).toEqual(["frame-status"]);
    await click(page!.container.querySelector('[aria-label="Cài đặt"]'));
    expect(page!.container.querySelector(".page-stage h1")?.textContent).toBe("Cài đặt & trạng thái");
  });

  it("reports a notes file it cannot read", async () => {
    fake = await freshPage();
    fake!.respond("load_notes", () => {
      throw "hỏng";
    });
    const { default: AppFrame } = await import("./AppFrame");
    page = await mount(<AppFrame />);
    await flush();
    // The home page shows the status line itself, once.
    expect([...page.container.querySelectorAll('.page-stage [role="status"]')].map((e) => e.textContent)).toEqual(["Không đọc được ghi chú: hỏng"]);
    expect(fake!.calls.some((c) => c.command === "save_notes")).toBe(false);
  });

  it("a shared-note link received at start saves the note and shows it on the notes page", async () => {
    fake = await freshPage();
    fake!.respond("load_notes", () => ({ notes: NOTES, groups: FOLDERS }));
    fake!.respond("load_draft", () => null);
    fake!.respond("save_notes", () => null);
    fake!.respond("account_status", () => ({}));
    fake!.respond("take_app_links", () => ["quorvane://n/abcdefghijklmnopqrstuv"]);
    // The account already holds the copy, and this device already has it: it opens at once.
    fake!.respond("share_call", () => ({ note_id: "N2" }));
    const { default: AppFrame } = await import("./AppFrame");
    page = await mount(<AppFrame />);
    await flush();
    await flush();
    expect(fake!.calls.find((c) => c.command === "share_call")?.wire).toEqual({ function: "copy_share", args: { p_token: "abcdefghijklmnopqrstuv" } });
    expect(page!.container.querySelector('.page-entry[aria-current="page"]')?.getAttribute("aria-label")).toBe("Ghi chú");
    expect(page!.container.querySelector(".page-stage")?.getAttribute("data-open-note")).toBe("n2");
    // the notes page, loaded when first shown, shows that note
    await vi.waitFor(() => expect(page!.container.querySelector<HTMLInputElement>('input[aria-label="Tên cuộc họp"]')?.value).toBe("B"), { timeout: 30_000 });
    expect(document.querySelector('[aria-label="Lưu ghi chú được chia sẻ"]')).toBeNull();
  }, 60_000);
});
