// The editor's schema: the basic kit with headings of levels 2 and 3 only, links that the page
// handles itself (no opening on click, no auto-linking), nested task lists, the placeholder, and
// Markdown in and out.
import type { Extensions } from "@tiptap/core";
import { TaskItem, TaskList } from "@tiptap/extension-list";
import { Placeholder } from "@tiptap/extensions";
import { Markdown } from "@tiptap/markdown";
import StarterKit from "@tiptap/starter-kit";

export const PLACEHOLDER = "Ghi gì cũng được… Gõ ## để tạo tiêu đề, - để liệt kê, [ ] để thêm việc cần làm.";

export function summaryExtensions(): Extensions {
  return [
    StarterKit.configure({
      heading: { levels: [2, 3] },
      // Every click on a link is the page's (evidence, browser or nothing), so the link opens
      // nowhere by itself and carries no target that could open a window.
      link: { openOnClick: false, autolink: false, linkOnPaste: false, HTMLAttributes: { target: null, rel: null } },
    }),
    TaskList,
    TaskItem.configure({ nested: true }),
    Placeholder.configure({ placeholder: PLACEHOLDER }),
    Markdown,
  ];
}
