// The live interpreter page: pick the spoken language and the sound, listen, and read each utterance
// with its Vietnamese translation as it is recognised.
import { useState } from "react";
import { LiveAskIsland } from "../ai";
import { useFollowLatest } from "../lib/follow-latest";
import {
  AUDIO_SOURCE_CHOICES,
  AudioSourceControls,
  GuardNotice,
  LANGUAGE_CHOICES,
  MicrophoneSilentNotice,
  PauseButton,
  SystemAudioNotice,
  TranscriptList,
  type SessionPageModel,
  type SourceChoice,
  type SourceLanguage,
} from "../session";
import "./interpreter.css";

const settle = (p: Promise<unknown>) => void p.catch(() => undefined);

export default function InterpreterPage({ model }: { model: SessionPageModel }) {
  // Set by the question island while it holds a selection of the transcript.
  const [held, setHeld] = useState(false);
  const follow = useFollowLatest([model.entries, model.interimTranscripts, model.translationBlocks], held);
  const locked = model.capturing || model.busy;

  return (
    <div className="interpreter-page">
      <header className="page-header">
        <span className="eyebrow">REAL-TIME INTERPRETER</span>
        <h1>Phiên dịch trực tiếp</h1>
        <p className="page-subtitle">Dịch tiếng Anh hoặc tiếng Trung sang tiếng Việt ngay khi đang nói.</p>
      </header>

      <div className="interpreter-controls">
        <label className="field">
          <span className="field-label">NGÔN NGỮ</span>
          <select
            className="interpreter-select"
            value={model.sourceLanguage}
            disabled={locked}
            onChange={(e) => model.setSourceLanguage(e.target.value as SourceLanguage)}
          >
            {LANGUAGE_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">ÂM THANH</span>
          <select
            className="interpreter-select"
            value={model.audioInput}
            disabled={locked}
            onChange={(e) => model.setAudioInput(e.target.value as SourceChoice)}
          >
            {AUDIO_SOURCE_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        {/* The read-aloud panel stands here, for a language other than Vietnamese, once read-aloud is part of the build. */}
      </div>

      <div className="interpreter-actions">
        <p className="interpreter-status" role="status">
          {model.status}
        </p>
        {model.capturing && <AudioSourceControls model={model} />}
        <PauseButton model={model} />
        {model.capturing ? (
          <button type="button" className="pill-btn" onClick={() => settle(model.stop())}>
            Dừng
          </button>
        ) : (
          <button type="button" className="pill-btn primary" disabled={!model.ready || model.busy} onClick={() => settle(model.start())}>
            Bắt đầu
          </button>
        )}
      </div>

      <GuardNotice model={model} />
      <MicrophoneSilentNotice model={model} />
      <SystemAudioNotice model={model} />

      <section className="interpreter-transcript glass-card" aria-label="Bản ghi">
        <h2>Bản ghi</h2>
        <TranscriptList
          entries={model.entries}
          interims={model.interimTranscripts}
          blocks={model.translationBlocks}
          emptyText="Chưa có lời nói được nhận diện."
          follow={follow}
          label="Bản ghi"
        />
        {model.liveChat && <LiveAskIsland chat={model.liveChat} entries={model.entries} transcript={follow.ref} onHold={setHeld} />}
      </section>
    </div>
  );
}
