import { Pause, Play } from "lucide-react";
import type { SessionPageModel } from "../session-model";
import "./controls.css";

/** Pause and resume of a running capture: nothing is recorded or charged while paused. */
export function PauseButton({ model }: { model: SessionPageModel }) {
  if (!model.capturing) return null;
  const paused = model.paused;
  const hint = paused ? "Tiếp tục ghi với các nguồn đang bật trước khi tạm dừng" : "Tạm dừng khi họp nghỉ: không ghi và không tính giờ";
  return (
    <button
      type="button"
      className={paused ? "pill-btn pause-button paused" : "pill-btn pause-button"}
      title={hint}
      disabled={model.busy}
      onClick={() => void (paused ? model.resume() : model.pause())}
    >
      {paused ? <Play size={14} /> : <Pause size={14} />}
      {paused ? "Tiếp tục" : "Tạm dừng"}
    </button>
  );
}
