// The home page: idle, the start button and the feature tour; during a meeting, the toolbar, the
// live transcript with its translations and the running summary, and at the end the save dialog.
import { Maximize2, Mic, Minimize2 } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import type { PageKey } from "../app/pages";
import { LiveAskIsland } from "../ai";
import { useFollowLatest } from "../lib/follow-latest";
import { SupportButton, WhatsNewButton } from "../updates";
import {
  AudioSourceControls,
  GuardNotice,
  MicrophoneSilentNotice,
  PauseButton,
  SystemAudioNotice,
  TranslateSwitch,
  Waveform,
} from "./controls";
import FeatureTour from "./FeatureTour";
import LiveSummaryText from "./LiveSummaryText";
import SaveMeetingDialog from "./SaveMeetingDialog";
import type { SessionPageModel } from "./session-model";
import TranscriptList from "./TranscriptList";
import "./home.css";

interface Props {
  model: SessionPageModel;
  setPage(page: PageKey): void;
}

const settle = (p: Promise<unknown>) => void p.catch(() => undefined);

function IdleHome({ model, setPage }: Props) {
  return (
    <div className="page-scroll">
      <div className="page-wrap home-page">
        <header className="page-header home-header">
          <div>
            <span className="eyebrow">LIVE MEETING NOTES</span>
            <h1>Tóm tắt cuộc họp</h1>
            <p className="page-subtitle">Lắng nghe, ghi lại và tóm tắt khi cuộc trò chuyện đang diễn ra.</p>
          </div>
          <div className="home-links">
            <WhatsNewButton setPage={setPage} />
            <SupportButton />
          </div>
        </header>
        <section className="home-start">
          <button
            type="button"
            className="start-meeting"
            aria-label="Bắt đầu tóm tắt cuộc họp"
            disabled={!model.canStartMeeting || model.busy}
            onClick={() => settle(model.startMeeting())}
          >
            <Mic size={22} />
            <Waveform active={false} compact />
            <span>Bắt đầu tóm tắt</span>
          </button>
          <p className="start-lead">Một chạm để bắt đầu</p>
          <p className="start-hint">Bản ghi xuất hiện ngay khi nhận diện được lời nói.</p>
        </section>
        <FeatureTour model={model} setPage={setPage} />
        {!model.ready && model.status && (
          <p className="home-status" role="status">
            {model.status}
          </p>
        )}
        {model.ready && model.startError && (
          <p className="home-error" role="alert">
            {model.startError}
          </p>
        )}
      </div>
    </div>
  );
}

function MeetingHome({ model }: { model: SessionPageModel }) {
  const [expanded, setExpanded] = useState(false);
  const [saving, setSaving] = useState(false);
  // Set by the question island while it holds a selection of the transcript.
  const [held, setHeld] = useState(false);
  const summaryBody = useRef<HTMLDivElement>(null);
  const follow = useFollowLatest([model.entries, model.interimTranscripts, model.translationBlocks, expanded], held);
  const paragraphs = useMemo(() => model.translationBlocks.filter((b) => b.kind !== "live").length, [model.translationBlocks]);

  return (
    <div className="home-meeting">
      <header className="meeting-toolbar glass-card">
        <Waveform active={model.capturing && !model.paused} />
        <div className="toolbar-title">
          <h1>Tóm tắt cuộc họp</h1>
          <p className="toolbar-status" role="status">
            {model.status}
          </p>
        </div>
        <div className="toolbar-actions">
          {model.capturing && <AudioSourceControls model={model} />}
          <PauseButton model={model} />
          <button type="button" className="pill-btn primary" disabled={model.busy} onClick={() => setSaving(true)}>
            Kết thúc &amp; lưu
          </button>
        </div>
      </header>
      <GuardNotice model={model} />
      <MicrophoneSilentNotice model={model} />
      <SystemAudioNotice model={model} />
      <div className={expanded ? "meeting-panels expanded" : "meeting-panels"}>
        <section className="transcript-panel glass-card" aria-label="Bản ghi trực tiếp">
          <header className="panel-head">
            <h2>Bản ghi trực tiếp</h2>
            <span className="panel-count">
              {model.entries.length} câu · {paragraphs} đoạn dịch
            </span>
            {model.sourceLanguage !== "vi" && (
              <label className="panel-switch">
                <span>Dịch</span>
                <TranslateSwitch model={model} />
              </label>
            )}
          </header>
          <TranscriptList
            entries={model.entries}
            interims={model.interimTranscripts}
            blocks={model.translationBlocks}
            emptyText="Lời nói sẽ xuất hiện tại đây ngay khi nhận diện được…"
            follow={follow}
            label="Bản ghi trực tiếp"
          />
          {model.liveChat && (
            <LiveAskIsland chat={model.liveChat} entries={model.entries} transcript={follow.ref} summary={summaryBody} onHold={setHeld} />
          )}
        </section>
        <section className="summary-panel glass-card" aria-label="Tóm tắt cuộc họp">
          <header className="panel-head">
            <h2>Tóm tắt cuộc họp</h2>
            <button type="button" className="pill-btn" disabled={!model.canSummarizeNow} onClick={() => settle(model.summarizeNow())}>
              Cập nhật tóm tắt
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={expanded ? "Thu nhỏ tóm tắt" : "Mở rộng tóm tắt"}
              title={expanded ? "Hiện lại bản ghi" : "Chỉ xem tóm tắt"}
              aria-pressed={expanded}
              onClick={() => setExpanded((e) => !e)}
            >
              {expanded ? <Minimize2 size={15} /> : <Maximize2 size={15} />}
            </button>
          </header>
          <p className="summary-status">{model.summaryStatus}</p>
          <div className="summary-body" ref={summaryBody}>
            <h3 className="summary-heading">TỔNG QUAN CUỘC HỌP</h3>
            {model.overallSummary ? (
              <LiveSummaryText text={model.overallSummary} />
            ) : (
              <p className="summary-placeholder">Tổng quan sẽ được cập nhật liên tục để phản ánh toàn bộ nội dung cuộc họp.</p>
            )}
          </div>
        </section>
      </div>
      {saving && <SaveMeetingDialog model={model} onClose={() => setSaving(false)} />}
    </div>
  );
}

export default function HomePage({ model, setPage }: Props) {
  return model.meetingActive ? <MeetingHome model={model} /> : <IdleHome model={model} setPage={setPage} />;
}
