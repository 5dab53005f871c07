// The choices of the session's settings, with the texts the pages show for them.
import type { SourceChoice, SourceLanguage } from "../session-model";

export interface Choice<T extends string> {
  value: T;
  label: string;
}

export const AUDIO_SOURCE_CHOICES: readonly Choice<SourceChoice>[] = [
  { value: "system", label: "Âm thanh máy" },
  { value: "microphone", label: "Micro" },
  { value: "both", label: "Micro + âm thanh máy" },
];

export const LANGUAGE_CHOICES: readonly Choice<SourceLanguage>[] = [
  { value: "auto", label: "Tự động nhận diện → Tiếng Việt" },
  { value: "vi", label: "Tiếng Việt" },
  { value: "en", label: "Tiếng Anh → Tiếng Việt" },
  { value: "zh", label: "Tiếng Trung → Tiếng Việt" },
];

const labelOf = <T extends string>(choices: readonly Choice<T>[], value: string, fallback: T) =>
  (choices.find((c) => c.value === value) ?? choices.find((c) => c.value === fallback)!).label;

/** The label of an audio source; an unknown value reads as both sources. */
export const sourceLabel = (value: string): string => labelOf(AUDIO_SOURCE_CHOICES, value, "both");

/** The label of a spoken language; an unknown value reads as automatic. */
export const languageLabel = (value: string): string => labelOf(LANGUAGE_CHOICES, value, "auto");
