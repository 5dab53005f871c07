// The file page's transcript under a five-hour file, in Node: the job's answer (60,000 spoken and
// 60,000 translated tokens, with one 2,000-word line that never ends a sentence) turned into
// transcript lines, paragraph translations and the plain transcript, against `JSON.parse` of the
// same answer as the floor. Medians of RUNS runs (an argument, default 9). Goal: within 3x.
//
// Run: cd ui && npm run bench:filepage (builds it for Node into dist-bench/node and runs it)
import { plainTranscript, transcriptFromTokens } from "../src/filejobs/transcript";

type Token = [string, number, number, string, string, boolean];

const SPOKEN = 60_000;
const LONG_LINE_WORDS = 2_000;
const FIVE_HOURS_MS = 5 * 3600 * 1000;
const STEP_MS = FIVE_HOURS_MS / SPOKEN; // 300 ms a spoken token

const WORDS = ["we", "should", "ship", "the", "release", "after", "testing", "on", "every", "device", "and", "then", "review", "numbers"];
const VI = ["chúng", "ta", "nên", "phát", "hành", "sau", "khi", "thử", "trên", "mọi", "thiết", "bị", "rồi", "xem", "số", "liệu"];

// A seeded generator, so that every run times the same answer.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function answer(): string {
  const next = random(7);
  const tokens: Token[] = [];
  let spoken = 0;
  let speaker = 1;
  let longDone = false;
  while (spoken < SPOKEN) {
    // One utterance: 8 to 24 words ending a sentence, or, halfway, the long line of 2,000 words
    // without one.
    const long = !longDone && spoken >= SPOKEN / 2;
    if (long) longDone = true;
    const words = long ? LONG_LINE_WORDS : Math.min(8 + Math.floor(next() * 17), SPOKEN - spoken);
    for (let w = 0; w < words && spoken < SPOKEN; w++, spoken++) {
      const start = spoken * STEP_MS;
      const last = w === words - 1 && !long;
      const word = WORDS[Math.floor(next() * WORDS.length)] + (last ? "." : "");
      tokens.push([` ${word}`, start, start + STEP_MS - 40, String(speaker), "en", false]);
    }
    // Its translation, as many pieces as words, before the next speaker's turn.
    for (let w = 0; w < words; w++) tokens.push([`${w === 0 ? "" : " "}${VI[Math.floor(next() * VI.length)]}`, 0, 0, "", "vi", true]);
    if (next() < 0.4) speaker = (speaker % 4) + 1;
  }
  // Trim the translation to exactly as many pieces as spoken tokens.
  let translated = tokens.filter((t) => t[5]).length;
  for (let i = tokens.length - 1; translated > SPOKEN && i >= 0; i--)
    if (tokens[i][5]) {
      tokens.splice(i, 1);
      translated--;
    }
  return JSON.stringify({ status: "completed", charged_seconds: 18_000, audio_seconds: 18_000, tokens });
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function main(runs: number) {
  const text = answer();
  const startedAtMs = Date.UTC(2026, 0, 5, 8, 0, 0);
  const parsed: number[] = [];
  const page: number[] = [];
  let lines = 0;
  let paragraphs = 0;
  let longest = 0;
  let chars = 0;
  // Each run starts from a collected heap, so neither side pays for the other's garbage.
  const collect = (globalThis as { gc?: () => void }).gc ?? (() => undefined);
  for (let run = 0; run < runs + 1; run++) {
    collect();
    const t0 = performance.now();
    const answerValue = JSON.parse(text) as { tokens: unknown };
    const t1 = performance.now();
    collect();
    const t1b = performance.now();
    const transcript = transcriptFromTokens(answerValue.tokens, startedAtMs);
    const plain = plainTranscript(transcript.segments, transcript.translations);
    const t2 = performance.now();
    if (run === 0) continue; // warm-up
    parsed.push(t1 - t0);
    page.push(t2 - t1b);
    lines = transcript.segments.length;
    paragraphs = transcript.translations.length;
    longest = Math.max(...transcript.segments.map((s) => s.cleanText.split(" ").length));
    chars = plain.length;
  }
  const floor = median(parsed);
  const work = median(page);
  console.log(`File page transcript of a five-hour answer: ${(text.length / 1e6).toFixed(2)} MB, ${SPOKEN} spoken + ${SPOKEN} translated tokens`);
  console.log(`  ${lines} lines (longest ${longest} words), ${paragraphs} paragraphs, plain transcript ${(chars / 1e6).toFixed(2)} M characters; medians of ${runs} runs`);
  console.log(`  lines + paragraphs + plain transcript ${work.toFixed(1)} ms   floor (JSON.parse of the answer) ${floor.toFixed(1)} ms   ratio ${(work / floor).toFixed(2)} (goal 3)`);
}

const arg = Number((globalThis as { process?: { argv?: string[] } }).process?.argv?.[2]);
main(Number.isInteger(arg) && arg > 0 ? arg : 9);
