// The Markdown renderer of AI answers and documents.
export { MarkdownView, type MarkdownViewProps } from "./MarkdownView";
export { prepareMarkdown, safeLink } from "./prepare";
