// The small level pieces: a source's level bar, the microphone gate meter and the waveform.
import { levelDb, meterPosition } from "./mic-gate";

/** How full a source's level bar is for a level 0 to 1: 60 dB of range, silence empty. */
export const levelScale = (level: number): number =>
  Math.max(0, Math.min(1, (20 * Math.log10(Math.max(Number.isFinite(level) ? level : 0, 0.000001)) + 60) / 60));

export function SourceLevel({ level }: { level: number }) {
  return (
    <span className="source-level" aria-hidden="true">
      <span className="source-level-fill" style={{ transform: `scaleX(${levelScale(level)})` }} />
    </span>
  );
}

/**
 * The microphone's level against the gate: the bar is lit when the voice is loud enough to be kept,
 * the mark stands at the threshold. `live` is false when there is no microphone sound to show.
 */
export function GateMeter({ level, threshold, live }: { level: number; threshold: number; live: boolean }) {
  const db = levelDb(level);
  const passes = live && db >= threshold;
  return (
    <div className={passes ? "mic-gate-meter passes" : "mic-gate-meter"} aria-hidden="true">
      <span className="mic-gate-fill" style={{ width: `${live ? meterPosition(db) : 0}%` }} />
      <span className="mic-gate-mark" style={{ left: `${meterPosition(threshold)}%` }} />
    </div>
  );
}

const BARS = [0.45, 0.8, 0.6, 1, 0.7, 0.5, 0.85, 0.4];

/** Bars that move while the session listens. */
export function Waveform({ active, compact = false }: { active: boolean; compact?: boolean }) {
  const bars = compact ? BARS.slice(0, 5) : BARS;
  return (
    <span className={`waveform${active ? " active" : ""}${compact ? " compact" : ""}`} aria-hidden="true">
      {bars.map((height, i) => (
        <span key={i} className="waveform-bar" style={{ ["--bar" as string]: height, animationDelay: `${i * 0.11}s` }} />
      ))}
    </span>
  );
}
