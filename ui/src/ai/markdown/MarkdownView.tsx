// The renderer of AI answers and documents: GitHub-flavoured Markdown with formulas, never raw HTML
// or images, and only web and mail links, which open in the user's browser.
import type { ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import "katex/dist/katex.min.css";
import "./markdown.css";
import { parseEvidenceTarget } from "../../notes";
import { bridge } from "../../shell/bridge";
import { prepareMarkdown, safeLink } from "./prepare";

export interface MarkdownViewProps {
  markdown: string;
  /** The answer is still arriving: unfinished Markdown is closed before rendering. */
  streaming?: boolean;
  /** Evidence links ("#t=…") become buttons calling this; without it they show as text. */
  onEvidence?: (ids: string[]) => void;
  /** The label of a segment id, for an evidence link without text. */
  evidenceLabel?: (id: string) => string;
  className?: string;
}

const REMARK = [remarkGfm, remarkMath];
const REHYPE: NonNullable<Parameters<typeof ReactMarkdown>[0]["rehypePlugins"]> = [
  [rehypeKatex, { throwOnError: false, strict: false, trust: false }],
];

function open(url: string) {
  void bridge.openLink(url).catch(() => undefined);
}

export function MarkdownView({ markdown, streaming = false, onEvidence, evidenceLabel, className }: MarkdownViewProps) {
  const components: Components = {
    img: () => null,
    table: ({ children }) => (
      <div className="chat-table-wrap">
        <table>{children}</table>
      </div>
    ),
    a: ({ href, children }) => {
      const target = href ? safeLink(href) : "";
      if (!target) return <span>{children}</span>;
      const ids = parseEvidenceTarget(target);
      if (ids) {
        const label: ReactNode = hasText(children) ? children : ids[0] && evidenceLabel ? evidenceLabel(ids[0]) : "nguồn";
        if (!onEvidence || ids.length === 0) return <span className="evidence-text">{label}</span>;
        return (
          <button type="button" className="evidence-link" title="Mở đoạn transcript làm bằng chứng" onClick={() => onEvidence(ids)}>
            {label}
          </button>
        );
      }
      return (
        <a
          href={target}
          rel="noreferrer noopener"
          onClick={(event) => {
            event.preventDefault();
            open(target);
          }}
        >
          {children}
        </a>
      );
    },
  };
  return (
    <div className={className ? `markdown-view ${className}` : "markdown-view"}>
      <ReactMarkdown
        remarkPlugins={REMARK}
        rehypePlugins={REHYPE}
        skipHtml
        disallowedElements={["img"]}
        urlTransform={safeLink}
        components={components}
      >
        {prepareMarkdown(markdown, streaming)}
      </ReactMarkdown>
    </div>
  );
}

function hasText(children: ReactNode): boolean {
  if (children === null || children === undefined || children === false) return false;
  if (typeof children === "string") return children.trim() !== "";
  if (Array.isArray(children)) return children.some(hasText);
  return true;
}

export default MarkdownView;
