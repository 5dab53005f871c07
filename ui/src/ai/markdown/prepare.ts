// The text an AI answer is rendered from: an answer wrapped whole in a Markdown fence is unwrapped,
// LaTeX's bracket delimiters become the dollar forms the math plugin reads, and while the answer
// still streams its unfinished Markdown is closed so the part received renders.
import remend from "remend";

const OPENING_FENCE = /^```(?:markdown|md)[ \t]*\r?\n/i;
const CLOSING_FENCE = /\r?\n```[ \t]*$/;
// A fenced code block, or an inline code span: left as they are.
const CODE = /(^|\n)(```|~~~)[^\n]*\n[\s\S]*?(?:\n\2[^\n]*(?=\n|$)|$)|(`+)(?:(?!\3)[\s\S])*?\3/g;

function unwrap(text: string): string {
  const trimmed = text.trim();
  if (!OPENING_FENCE.test(trimmed)) return trimmed;
  return trimmed.replace(OPENING_FENCE, "").replace(CLOSING_FENCE, "");
}

function mathDelimiters(text: string): string {
  const convert = (plain: string) =>
    plain
      .replace(/\\\[([\s\S]*?)\\\]/g, (_m, body: string) => `\n$$\n${body.trim()}\n$$\n`)
      .replace(/\\\(([\s\S]*?)\\\)/g, (_m, body: string) => `$${body.trim()}$`);
  let out = "";
  let at = 0;
  for (const m of text.matchAll(CODE)) {
    out += convert(text.slice(at, m.index)) + m[0];
    at = m.index + m[0].length;
  }
  return out + convert(text.slice(at));
}

export function prepareMarkdown(content: string, streaming = false): string {
  const text = mathDelimiters(unwrap(content ?? ""));
  return streaming ? remend(text, { linkMode: "text-only", katex: true, images: false }) : text;
}

/** Only web and mail links are followed; evidence links ("#t=…") are the page's own. */
export function safeLink(url: string): string {
  if (url.startsWith("#t=")) return url;
  return /^(?:https?|mailto):/i.test(url) ? url : "";
}
