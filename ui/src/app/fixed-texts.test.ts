// The fixed questions and instructions that several panels send, checked together: a change to any
// of them changes what the service is asked.
import { createHash } from "node:crypto";
import { expect, it } from "vitest";
import { CONTINUE_QUESTION, IMAGE_QUESTION, LIVE_PRESETS } from "../ai/chat-history";
import { CONTINUE_INSTRUCTION } from "../ai/documents/kinds";
import { CONTEXT_SUFFIX_START } from "../notes/editor/rewrite";

it("the context suffix, live presets, continue request, image question and document continuation are unchanged", () => {
  const texts = [CONTEXT_SUFFIX_START, ...LIVE_PRESETS.map((p) => p.question), CONTINUE_QUESTION, IMAGE_QUESTION, CONTINUE_INSTRUCTION].join("\n");
  expect(createHash("sha256").update(texts).digest("hex").slice(0, 16)).toBe("d58683b99e044e86");
});
