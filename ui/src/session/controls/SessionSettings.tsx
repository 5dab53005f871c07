// The "Phiên họp" group of the settings page: what the next meeting records and how its summary
// keeps up. The source, language and summary choices are fixed while a capture runs; the gate is
// tuned live, so its rows stay usable.
import { SettingsGroup, SettingsRow, Switch } from "../../lib/SettingsGroup";
import type { SessionPageModel, SourceChoice, SourceLanguage, SummaryCadence } from "../session-model";
import { AUDIO_SOURCE_CHOICES, LANGUAGE_CHOICES } from "./choices";
import { GateMeter } from "./levels";
import { GATE_ON_DB, MAX_GATE_DB, MIN_GATE_DB, setMicGate, useMicGate } from "./mic-gate";
import { TranslateSwitch } from "./TranslateSwitch";
import "./controls.css";

type Props = { model: SessionPageModel };

export const CADENCE_VALUES: Record<SummaryCadence, readonly number[]> = {
  words: [60, 100, 150, 200, 300],
  minutes: [1, 2, 5, 10],
};

const cadenceText = (cadence: SummaryCadence, n: number) => (cadence === "minutes" ? `${n} phút` : `${n} từ`);

export function MicGateSettings({ model }: Props) {
  const threshold = useMicGate();
  const live = model.capturing && model.microphoneOn;
  return (
    <>
      <SettingsRow
        toggle
        label="Lọc tiếng xa micro"
        hint="Bỏ tiếng nhỏ hơn ngưỡng, như người nói chuyện xa micro, để chỉ ghi người nói gần micro. Tắt khi cả nhóm họp quanh một máy."
        control={<Switch name="Lọc tiếng xa micro" checked={threshold !== null} onChange={(on) => setMicGate(on ? GATE_ON_DB : null)} />}
      />
      {threshold !== null && (
        <SettingsRow
          stacked
          label={`Ngưỡng lọc: ${threshold} dB`}
          hint={
            live
              ? "Nói bình thường rồi kéo ngưỡng tới giữa vạch tiếng ồn xung quanh và vạch giọng bạn. Áp dụng ngay."
              : "Bắt đầu ghi có micro để xem mức âm và chỉnh ngưỡng cho vừa. Áp dụng ngay."
          }
          control={
            <div className="mic-gate-settings">
              <GateMeter level={model.audioLevels.microphone} threshold={threshold} live={live} />
              <input
                type="range"
                className="mic-gate-slider"
                aria-label="Ngưỡng lọc micro (dB)"
                min={MIN_GATE_DB}
                max={MAX_GATE_DB}
                step={1}
                value={threshold}
                onChange={(e) => setMicGate(Number(e.target.value))}
              />
            </div>
          }
        />
      )}
    </>
  );
}

export function SessionSettings({ model }: Props) {
  const locked = model.capturing || model.busy;
  const cadence: SummaryCadence = model.summaryCadence === "minutes" ? "minutes" : "words";
  const values = CADENCE_VALUES[cadence];
  return (
    <SettingsGroup title="Phiên họp" note="Áp dụng cho cuộc họp tiếp theo.">
      <SettingsRow
        label="Nguồn âm thanh"
        control={
          <select className="session-select" aria-label="Nguồn âm thanh" value={model.audioInput} disabled={locked} onChange={(e) => model.setAudioInput(e.target.value as SourceChoice)}>
            {AUDIO_SOURCE_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>{c.label}</option>
            ))}
          </select>
        }
      />
      <SettingsRow
        label="Ngôn ngữ"
        control={
          <select className="session-select" aria-label="Ngôn ngữ" value={model.sourceLanguage} disabled={locked} onChange={(e) => model.setSourceLanguage(e.target.value as SourceLanguage)}>
            {LANGUAGE_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>{c.label}</option>
            ))}
          </select>
        }
      />
      {model.sourceLanguage !== "vi" && (
        <SettingsRow
          toggle
          label="Dịch sang tiếng Việt"
          hint={model.translateForeign ? "Gom ngữ cảnh, sửa lỗi nhận diện rồi mới dịch." : "Chỉ ghi lời nói gốc, không dịch."}
          control={<TranslateSwitch model={model} disabled={locked} />}
        />
      )}
      <SettingsRow
        label="Nhịp cập nhật tóm tắt"
        hint="Lần đầu: ngay sau đoạn nhận diện đầu tiên."
        control={
          <div className="session-cadence">
            <div className="segmented" role="group" aria-label="Nhịp cập nhật tóm tắt">
              {(["minutes", "words"] as const).map((c) => (
                <button
                  key={c}
                  type="button"
                  aria-pressed={cadence === c}
                  className={cadence === c ? "selected" : undefined}
                  disabled={locked}
                  onClick={() => model.setSummaryCadence(c)}
                >
                  {c === "minutes" ? "Phút" : "Số từ"}
                </button>
              ))}
            </div>
            <select
              className="session-select"
              aria-label="Khoảng cập nhật"
              value={String(model.cadenceValue)}
              disabled={locked}
              onChange={(e) => model.setCadenceValue(Number(e.target.value))}
            >
              {!values.includes(model.cadenceValue) && Number.isFinite(model.cadenceValue) && (
                <option value={String(model.cadenceValue)}>{cadenceText(cadence, model.cadenceValue)}</option>
              )}
              {values.map((n) => (
                <option key={n} value={String(n)}>{cadenceText(cadence, n)}</option>
              ))}
            </select>
          </div>
        }
      />
      {model.audioInput !== "system" && <MicGateSettings model={model} />}
    </SettingsGroup>
  );
}
