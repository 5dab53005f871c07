import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { byText, click, freshPage, mount, type Mounted } from "../../test-support";
import type { FakeShell } from "../../shell/fake-shell";

let shell: FakeShell | undefined;
let page: Mounted | undefined;
beforeEach(async () => {
  shell = await freshPage();
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  shell?.uninstall();
});

async function render(markdown: string, props: Record<string, unknown> = {}) {
  const { MarkdownView } = await import("./index");
  page = await mount(<MarkdownView markdown={markdown} {...props} />);
  return page.container;
}

describe("text prepared for rendering", () => {
  it.each([
    ["fenced whole answer", "```markdown\n# Tiêu đề\n\nNội dung\n```", false, "# Tiêu đề\n\nNội dung"],
    ["fence in any case", "  ```MD\nA\n```  ", false, "A"],
    ["other fences stay", "```js\nx\n```", false, "```js\nx\n```"],
    ["display formula", "Xem \\[ a^2 \\] đây", false, "Xem \n$$\na^2\n$$\n đây"],
    ["inline formula", "Ta có \\( x+1 \\).", false, "Ta có $x+1$."],
    ["not inside inline code", "`\\(x\\)` và \\(y\\)", false, "`\\(x\\)` và $y$"],
    ["not inside fenced code", "```\n\\(x\\)\n```\n\\(y\\)", false, "```\n\\(x\\)\n```\n$y$"],
    ["streaming closes bold", "Đây là **quan trọng", true, "Đây là **quan trọng**"],
    ["streaming shows an unfinished link as text", "Xem [trang](https://exa", true, "Xem trang"],
  ])("%s", async (_name, input, streaming, expected) => {
    const { prepareMarkdown } = await import("./prepare");
    expect(prepareMarkdown(input, streaming)).toBe(expected);
  });
});

describe("what reaches the page", () => {
  it.each([
    ["raw HTML script", "Trước <script>window.bad=1</script> sau", "script", "Trước"],
    ["raw HTML element", "<b onclick=\"x()\">đậm</b> chữ", "b", "chữ"],
    ["image", "Ảnh ![mô tả](https://example.com/a.png) hết", "img", "Ảnh"],
    ["javascript link", "[bấm](javascript:alert(1))", "a", "bấm"],
    ["data link", "[bấm](data:text/html,x)", "a", "bấm"],
    ["relative link", "[bấm](/etc/passwd)", "a", "bấm"],
  ])("%s never renders", async (_name, markdown, tag, text) => {
    const root = await render(markdown);
    expect(root.querySelector(tag)).toBeNull();
    expect(root.textContent).toContain(text);
    expect(root.innerHTML).not.toMatch(/javascript:|onclick|<script/i);
  });

  it("KaTeX with trust off shows \\href as text, never as a link", async () => {
    const root = await render("Công thức $\\href{javascript:alert(1)}{bấm}$ và $x^2$");
    expect(root.querySelector("a")).toBeNull();
    expect(root.innerHTML).not.toContain('href="javascript');
    expect(root.querySelector(".katex")).not.toBeNull();
  });

  it("a bad formula is shown as its text", async () => {
    const root = await render("Lỗi $\\frac{1$ tiếp");
    expect(root.textContent).toContain("tiếp");
  });

  it.each(["https://example.com/x", "http://example.com", "mailto:a@example.com", "HTTPS://EXAMPLE.COM"])(
    "link %s opens through the desktop",
    async (url) => {
      shell!.respond("open_link", () => null);
      const root = await render(`Xem [trang](${url})`);
      const a = root.querySelector("a")!;
      expect(a.getAttribute("href")).toBe(url);
      await click(a);
      expect(shell!.calls.filter((c) => c.command === "open_link").map((c) => c.args.url)).toEqual([url]);
    },
  );

  it("wraps tables and renders GFM", async () => {
    const root = await render("| A | B |\n|---|---|\n| 1 | 2 |\n\n- [x] xong\n\n~~bỏ~~");
    expect(root.querySelector(".chat-table-wrap > table td")?.textContent).toBe("1");
    expect(root.querySelector("input[type=checkbox]")).not.toBeNull();
    expect(root.querySelector("del")?.textContent).toBe("bỏ");
  });

  it("evidence links become buttons only with a handler", async () => {
    const seen: string[][] = [];
    let root = await render("Chốt [09:05](#t=a%2Cb,c)", { onEvidence: (ids: string[]) => seen.push(ids) });
    const button = byText(root, "button", "09:05");
    await click(button);
    expect(seen).toEqual([["a,b", "c"]]);
    page!.unmount();
    root = await render("Chốt [09:05](#t=a)");
    expect(root.querySelector("button, a")).toBeNull();
    expect(root.textContent).toBe("Chốt 09:05");
  });

  it("streaming renders the unfinished part", async () => {
    const root = await render("**Kết luận", { streaming: true });
    await act(async () => undefined);
    expect(root.querySelector("strong")?.textContent).toBe("Kết luận");
  });
});
