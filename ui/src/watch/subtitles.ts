/** Reading the subtitle files found beside a local video: their cues, their language, and which one the watch page shows. */

/** One subtitle file beside the video, as the native core answers it (`local_video::Subtitles`). */
export interface SubtitleFile {
  /** The tag from the file name ("vi" of talk.vi.srt) as written there; empty without one. */
  language: string;
  name: string;
  text: string;
}

/** One cue, times in seconds. */
export interface Cue {
  start: number;
  end: number;
  text: string;
}

/** A subtitle file with its cues and the language the page takes it for. */
export interface SubtitleTrack {
  file: SubtitleFile;
  language: string;
  cues: Cue[];
}

const TIME = String.raw`(?:\d+:)?\d+:\d+(?:[.,]\d+)?`;
const TIME_LINE = new RegExp(String.raw`(${TIME})\s*-->\s*(${TIME})`);
const ENTITIES: Record<string, string> = {
  "&amp;": "&",
  "&lt;": "<",
  "&gt;": ">",
  "&quot;": '"',
  "&nbsp;": "\u00a0",
  "&#39;": "'",
};

/** Seconds of "01:02:03,5", "02:03.500" or "2:03": the numbers taken left to right as value × 60 + next. */
function seconds(time: string): number {
  return time
    .replace(/,/g, ".")
    .split(":")
    .reduce((value, part) => value * 60 + Number(part), 0);
}

/** The cue's lines as one line of plain text: no mark-up, entities decoded in one pass, white space collapsed. */
function plainText(lines: string[]): string {
  return lines
    .join(" ")
    .replace(/<[^>]*>/g, "")
    .replace(/&(?:amp|lt|gt|quot|nbsp|#39);/g, (entity) => ENTITIES[entity])
    .replace(/\s+/g, " ")
    .trim();
}

/**
 * The cues of an SRT or WebVTT text, sorted by start. Blocks are separated by blank lines; the first line with "-->"
 * gives the times and the lines after it the text. Blocks without times (a WebVTT header, a NOTE), with an end not
 * after the start, or without text are left out.
 */
export function parseCues(text: string): Cue[] {
  const cues: Cue[] = [];
  for (const block of text.replace(/\r\n?/g, "\n").split(/\n{2,}/)) {
    const lines = block.split("\n");
    const at = lines.findIndex((line) => line.includes("-->"));
    if (at < 0) continue;
    const times = TIME_LINE.exec(lines[at]);
    if (!times) continue;
    const start = seconds(times[1]);
    const end = seconds(times[2]);
    const cueText = plainText(lines.slice(at + 1));
    if (!(end > start) || cueText === "") continue;
    cues.push({ start, end, text: cueText });
  }
  return cues.sort((a, b) => a.start - b.start);
}

const VIETNAMESE_LOWER = "ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ";
const VIETNAMESE = new Set([...VIETNAMESE_LOWER, ...VIETNAMESE_LOWER.toUpperCase()]);

/**
 * The language the page takes a subtitle file for: its tag in lower case up to the first "-" or "_" ("pt-BR" is
 * "pt"); without a tag, "vi" when Vietnamese letters make up more than a fortieth of its first 40 cues, else "auto".
 */
export function subtitleLanguage(file: SubtitleFile, cues: Cue[]): string {
  if (file.language !== "") return file.language.toLowerCase().split(/[-_]/)[0];
  const characters = [
    ...cues
      .slice(0, 40)
      .map((cue) => cue.text)
      .join(" "),
  ];
  const vietnamese = characters.filter((character) => VIETNAMESE.has(character)).length;
  return vietnamese > characters.length / 40 ? "vi" : "auto";
}

/**
 * The subtitles the page shows, from the files in the order the native core lists them (by name): the first
 * Vietnamese file with cues, else the first English one, else the first of any other language. Null when no file has
 * a cue: the page then transcribes the video's sound itself.
 */
export function chooseSubtitles(files: SubtitleFile[]): SubtitleTrack | null {
  const tracks = files
    .map((file) => {
      const cues = parseCues(file.text);
      return { file, language: subtitleLanguage(file, cues), cues };
    })
    .filter((track) => track.cues.length > 0);
  return (
    tracks.find((track) => track.language === "vi") ?? tracks.find((track) => track.language === "en") ?? tracks[0] ?? null
  );
}
