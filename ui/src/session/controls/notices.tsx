// The notices above the transcript: the meeting guard's, the silent microphone's and system audio's.
import { AlertTriangle, ChevronDown, MicOff, PauseCircle, Timer } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { bridge, isDesktop } from "../../shell/bridge";
import type { SessionPageModel } from "../session-model";
import { saveExcludedApps } from "./excluded-apps";
import "./controls.css";

type Props = { model: SessionPageModel };

const openSettings = (kind: "microphone" | "screen") => {
  if (isDesktop) bridge.openPermission(kind).catch(() => undefined);
};

/** The time left until a deadline as M:SS, seconds rounded up, never below 0:00. */
export function countdownText(msLeft: number): string {
  const seconds = Math.max(0, Math.ceil(msLeft / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** The balance notice's first sentence. */
export const lowBalanceText = (minutes: number): string =>
  minutes > 0 ? `Tài khoản còn ${minutes} phút` : "Tài khoản còn chưa tới 1 phút";

const LOW_TAIL = ". Phiên sẽ dừng ghi khi hết giờ; bạn có thể nạp thêm trong menu tài khoản ở góc trên.";
const PAUSED_TAIL = " Lúc tạm dừng không ghi và không tính giờ. Bấm Tiếp tục khi cần ghi lại.";

function Countdown({ deadline }: { deadline: number }) {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [deadline]);
  return <>{countdownText(deadline - now)}</>;
}

interface NoticeProps {
  icon: ReactNode;
  title: string;
  children: ReactNode;
  action?: ReactNode;
  guard?: boolean;
}

function Notice({ icon, title, children, action, guard }: NoticeProps) {
  return (
    <div className={guard ? "mic-silent-notice guard-notice" : "mic-silent-notice"} role="status">
      <span className="notice-icon">{icon}</span>
      <div className="notice-body">
        <strong className="notice-title">{title}</strong>
        <p className="notice-text">{children}</p>
      </div>
      {action && <div className="notice-actions">{action}</div>}
    </div>
  );
}

export function GuardNotice({ model }: Props) {
  const notice = model.guard.notice;
  if (!model.capturing || !notice) return null;
  let body: ReactNode;
  if (notice.kind === "check") {
    body = (
      <Notice
        guard
        icon={<Timer size={18} />}
        title="Bạn vẫn đang ghi chứ?"
        action={<button type="button" className="pill-btn primary" onClick={() => model.guard.confirm()}>Vẫn đang ghi</button>}
      >
        Phiên đã ghi hơn 3 giờ. Nếu không ai bấm, Quorvane sẽ tự tạm dừng sau <Countdown deadline={notice.deadline} /> để không tốn giờ của bạn.
      </Notice>
    );
  } else if (notice.kind === "low") {
    body = (
      <Notice
        guard
        icon={<AlertTriangle size={18} />}
        title="Sắp hết giờ"
        action={<button type="button" className="pill-btn" onClick={() => model.guard.dismiss()}>Đã hiểu</button>}
      >
        {lowBalanceText(notice.minutes) + LOW_TAIL}
      </Notice>
    );
  } else {
    const reason = notice.kind === "silence" ? "15 phút qua không nghe thấy lời nói nào." : "Không ai xác nhận sau 3 giờ ghi liên tục.";
    body = (
      <Notice
        guard
        icon={<PauseCircle size={18} />}
        title="Đã tự tạm dừng"
        action={<button type="button" className="pill-btn primary" disabled={model.busy} onClick={() => void model.resume()}>Tiếp tục</button>}
      >
        {reason + PAUSED_TAIL}
      </Notice>
    );
  }
  return body;
}

export function MicrophoneSilentNotice({ model }: Props) {
  if (!model.microphoneSilent) return null;
  return (
    <Notice
      icon={<MicOff size={18} />}
      title="Micro không thu được tiếng nào"
      action={<button type="button" className="pill-btn" onClick={() => openSettings("microphone")}>Mở cài đặt micro</button>}
    >
      Micro có thể đang bị tắt tiếng hoặc chưa chọn đúng thiết bị thu. Mở cài đặt âm thanh, chọn micro đầu vào và kiểm tra mức thu.
    </Notice>
  );
}

export function SystemAudioNotice({ model }: Props) {
  const [open, setOpen] = useState(false);
  const issue = model.systemAudioIssue;
  if (!issue) return null;
  if (issue.kind === "silent") return <p className="system-audio-status" role="status">{issue.message}</p>;
  if (!open) {
    return (
      <button type="button" className="system-audio-trigger" title="Không nhận được âm thanh máy" aria-label="Xem cảnh báo âm thanh máy" onClick={() => setOpen(true)}>
        <AlertTriangle size={15} />
        <span>Không nhận được âm thanh máy</span>
        <ChevronDown size={14} />
      </button>
    );
  }
  return (
    <Notice
      icon={<AlertTriangle size={18} />}
      title="Không nhận được âm thanh máy"
      action={
        <>
          <button type="button" className="pill-btn" onClick={() => saveExcludedApps([])}>Nghe tất cả ứng dụng</button>
          <button type="button" className="pill-btn" onClick={() => openSettings("screen")}>Mở cài đặt âm thanh</button>
        </>
      }
    >
      {`${issue.message} Hãy kiểm tra thiết bị phát mặc định trong cài đặt âm thanh.`}
    </Notice>
  );
}
