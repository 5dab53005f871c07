// The audio-source controls of a session: the microphone menu (on/off, room type, gate meter) and
// the system-audio menu (on/off and the applications that are listened to), side by side.
import { Mic, MonitorSpeaker } from "lucide-react";
import type { ReactNode } from "react";
import { createPortal } from "react-dom";
import { isDesktop } from "../../shell/bridge";
import type { SessionPageModel } from "../session-model";
import { useAudioApps } from "./excluded-apps";
import { GateMeter, SourceLevel } from "./levels";
import { presetFor, ROOM_PRESETS, setMicGate, useMicGate } from "./mic-gate";
import { usePopover, type Popover } from "./popover";
import "./controls.css";

type Props = { model: SessionPageModel };

/** The microphone button's hint: the room preset, or the custom threshold. */
export function microphoneHint(threshold: number | null): string {
  const preset = presetFor(threshold);
  return preset ? `Micro · ${preset.label}` : `Micro · lọc dưới ${threshold} dB`;
}

function MenuButton({ popover, label, hint, on, level, icon }: { popover: Popover; label: string; hint: string; on: boolean; level: number; icon: ReactNode }) {
  return (
    <button
      ref={popover.buttonRef}
      type="button"
      className={on ? "source-toggle on" : "source-toggle"}
      title={hint}
      aria-label={hint}
      aria-haspopup="dialog"
      aria-expanded={popover.open}
      onClick={popover.toggle}
    >
      {icon}
      <span className="source-toggle-label">{label}</span>
      <SourceLevel level={on ? level : 0} />
    </button>
  );
}

function Panel({ popover, label, children }: { popover: Popover; label: string; children: ReactNode }) {
  if (!popover.open) return null;
  return createPortal(
    <div
      ref={popover.panelRef}
      className="source-popover glass-card"
      role="dialog"
      aria-label={label}
      style={{ top: popover.place.top, left: popover.place.left }}
    >
      {children}
    </div>,
    document.body,
  );
}

function SwitchRow({ label, detail, checked, disabled, onChange }: { label: string; detail: string; checked: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <label className={disabled ? "source-row disabled" : "source-row"}>
      <span className="source-row-text">
        <span className="source-row-label">{label}</span>
        <span className="source-row-detail">{detail}</span>
      </span>
      <input
        type="checkbox"
        role="switch"
        className="translate-switch"
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
    </label>
  );
}

function MicrophoneMenu({ model }: Props) {
  const popover = usePopover();
  const threshold = useMicGate();
  const live = model.capturing && model.microphoneOn;
  const preset = presetFor(threshold);

  const choose = (value: number | null) => {
    setMicGate(value);
    if (!model.microphoneOn) void model.toggleMicrophone();
  };

  return (
    <>
      <MenuButton popover={popover} label="Micro" hint={microphoneHint(threshold)} on={model.microphoneOn} level={model.audioLevels.microphone} icon={<Mic size={15} />} />
      <Panel popover={popover} label="Micro">
        <SwitchRow
          label="Micro"
          detail={model.microphoneOn ? "Đang thu giọng nói" : model.capturing ? "Đang tắt" : "Bật khi bắt đầu ghi"}
          checked={model.microphoneOn}
          disabled={!model.capturing}
          onChange={() => void model.toggleMicrophone()}
        />
        <div className="source-heading">Kiểu phòng</div>
        <div role="radiogroup" aria-label="Kiểu phòng">
          {ROOM_PRESETS.map((p) => (
            <label key={p.key} className="source-row">
              <input type="radio" name="room-preset" checked={preset?.key === p.key} onChange={() => choose(p.threshold)} />
              <span className="source-row-text">
                <span className="source-row-label">{p.label}</span>
                <span className="source-row-detail">{p.detail}</span>
              </span>
            </label>
          ))}
          {!preset && (
            <label className="source-row">
              <input type="radio" name="room-preset" checked readOnly />
              <span className="source-row-text">
                <span className="source-row-label">Tùy chỉnh</span>
                <span className="source-row-detail">{`Lọc tiếng nhỏ hơn ${threshold} dB · chỉnh trong Cài đặt`}</span>
              </span>
            </label>
          )}
        </div>
        {threshold !== null && (
          <div className="source-gate">
            <GateMeter level={model.audioLevels.microphone} threshold={threshold} live={live} />
            <p className="source-note">
              {live ? "Vạch sáng khi giọng đủ to để được ghi; vạch đứng là ngưỡng lọc." : "Bắt đầu ghi để xem mức âm so với ngưỡng lọc."}
            </p>
          </div>
        )}
      </Panel>
    </>
  );
}

function SystemAudioMenu({ model }: Props) {
  const popover = usePopover();
  const audio = useAudioApps(popover.open);
  const left = audio.excluded.length;
  const all = model.systemAudioOn && left === 0;

  const switchAll = (on: boolean) => {
    if (on && left > 0) audio.listenToAll();
    if (on !== model.systemAudioOn) void model.toggleSystemAudio();
  };

  return (
    <>
      <MenuButton
        popover={popover}
        label="Audio"
        hint={left > 0 ? `Âm thanh máy đang bỏ qua ${left} ứng dụng` : "Bật, tắt âm thanh máy và chọn ứng dụng được nghe"}
        on={model.systemAudioOn}
        level={model.audioLevels.system}
        icon={<MonitorSpeaker size={15} />}
      />
      <Panel popover={popover} label="Âm thanh máy">
        <SwitchRow
          label="Tất cả âm thanh máy"
          detail={left > 0 ? `Đang bỏ qua ${left} ứng dụng · bật lại để nghe tất cả` : model.systemAudioOn ? "Đang nghe mọi ứng dụng" : "Đang tắt"}
          checked={all}
          onChange={switchAll}
        />
        <div className="source-apps">
          {audio.apps.length === 0 ? (
            <p className="source-note">Chưa có ứng dụng nào đang phát tiếng.</p>
          ) : (
            audio.apps.map((app) => (
              <SwitchRow
                key={app.id}
                label={app.name}
                detail={audio.isPlaying(app) ? "Đang phát" : "Im lặng"}
                checked={audio.listening(app)}
                disabled={!model.systemAudioOn}
                onChange={(on) => audio.setListening(app, on)}
              />
            ))
          )}
        </div>
        <p className="source-note">Các tab trong cùng một trình duyệt được tính chung là một ứng dụng.</p>
      </Panel>
    </>
  );
}

/** Outside the application there are no applications to choose: a plain switch. */
function SystemAudioToggle({ model }: Props) {
  const hint = model.systemAudioOn ? "Tắt thu âm thanh phát từ loa" : "Bật thu âm thanh phát từ loa";
  return (
    <button
      type="button"
      className={model.systemAudioOn ? "source-toggle on" : "source-toggle"}
      title={hint}
      aria-label={hint}
      aria-pressed={model.systemAudioOn}
      onClick={() => void model.toggleSystemAudio()}
    >
      <MonitorSpeaker size={15} />
      <span className="source-toggle-label">Audio</span>
      <SourceLevel level={model.systemAudioOn ? model.audioLevels.system : 0} />
    </button>
  );
}

export function AudioSourceControls({ model }: Props) {
  return (
    <div className="audio-source-controls" role="group" aria-label="Nguồn âm thanh">
      <MicrophoneMenu model={model} />
      {isDesktop ? <SystemAudioMenu model={model} /> : <SystemAudioToggle model={model} />}
    </div>
  );
}
