import { RefreshCw } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import type { Note } from "../lib/note-record";
import { SettingsGroup, SettingsRow, Switch } from "../lib/SettingsGroup";
import { writeKey } from "../lib/storage";
import { DEMO_NOTE_ID } from "../notes";
import { bridge } from "../shell/bridge";
import type { NoteSyncEngine } from "./engine";
import { NOT_A_SHARE_LINK_TEXT, parseShareLink, runErrorText, SAVED_SHARED_NOTE_TEXT, SHARE_HOST, shareErrorText } from "./share-links";
import { SYNC_EXPLAINED_KEY, useEngineVersion } from "./use-engine";
import "./sync.css";

const SYNC_NOTE =
  "Ghi chú bạn bật đồng bộ được lưu vào tài khoản Quorvane để mở trên iPhone và máy khác. Âm thanh và ảnh không được tải lên. Tối đa 2.000 ghi chú, 200 MB.";

const megabytes = new Intl.NumberFormat("vi-VN", { maximumFractionDigits: 1 });
const clock = new Intl.DateTimeFormat("vi-VN", { hour: "2-digit", minute: "2-digit" });

/** "Đã dùng 12 ghi chú · 1,5 MB". */
export const usageText = (usage: { notes: number; bytes: number }): string =>
  `Đã dùng ${usage.notes} ghi chú · ${megabytes.format(usage.bytes / 1024 / 1024)} MB`;

type Usage = { notes: number; bytes: number };

const readUsage = (answer: unknown): Usage | null => {
  const u = answer as Partial<Usage> | null;
  return u && typeof u.notes === "number" && typeof u.bytes === "number" ? { notes: u.notes, bytes: u.bytes } : null;
};

/** The settings page's card for note sync; shown only while signed in. */
export default function SyncCard({ engine, notes }: { engine: NoteSyncEngine; notes: readonly Note[] }) {
  useEngineVersion(engine);
  const [confirming, setConfirming] = useState(false);
  const [usage, setUsage] = useState<Usage | null>(null);
  const { syncing, lastSynced } = engine;

  // Usage is asked for when the card shows and after every successful run.
  useEffect(() => {
    let alive = true;
    engine.usage().then(
      (answer) => alive && setUsage(readUsage(answer)),
      () => alive && setUsage(null),
    );
    return () => {
      alive = false;
    };
  }, [engine, lastSynced]);

  const count = notes.filter((n) => !n.isDemo && n.id !== DEMO_NOTE_ID).length;
  const syncAll = () => {
    writeKey(SYNC_EXPLAINED_KEY, "1");
    setConfirming(false);
    engine.enableAll();
  };

  return (
    <SettingsGroup title="Đồng bộ ghi chú" note={engine.error ?? SYNC_NOTE}>
      <SettingsRow
        toggle
        label="Tự đồng bộ ghi chú mới"
        hint="Ghi chú mới được đồng bộ ngay, không cần bật từng cái."
        control={<Switch name="Tự đồng bộ ghi chú mới" checked={engine.autoSync} onChange={(on) => (engine.autoSync = on)} />}
      />
      <SettingsRow
        label="Đồng bộ mọi ghi chú hiện có"
        hint={confirming ? `Mọi ghi chú trên máy này (${count}) được lưu vào tài khoản Quorvane. Âm thanh vẫn chỉ ở máy này.` : undefined}
        control={
          confirming ? (
            <span className="sync-confirm">
              <button type="button" className="pill-btn" onClick={() => setConfirming(false)}>
                Huỷ
              </button>
              <button type="button" className="pill-btn primary" onClick={syncAll}>
                Đồng bộ {count} ghi chú
              </button>
            </span>
          ) : (
            <button type="button" className="pill-btn" onClick={() => setConfirming(true)}>
              Đồng bộ tất cả
            </button>
          )
        }
      />
      <SettingsRow
        stacked
        label="Mở link chia sẻ"
        hint="Link ghi chú người khác gửi bạn: lưu vào Ghi chú của bạn và các máy khác."
        control={<SharedLinkField onSaved={() => engine.syncNow()} />}
      />
      <SettingsRow
        label="Đồng bộ ngay"
        hint={usage ? usageText(usage) : undefined}
        control={
          <button type="button" className="pill-btn sync-now" disabled={syncing} onClick={() => engine.syncNow()}>
            {syncing && <RefreshCw size={13} className="spin" aria-hidden="true" />}
            {syncing ? "Đang đồng bộ…" : lastSynced !== null ? `Lần cuối ${clock.format(lastSynced)}` : "Đồng bộ"}
          </button>
        }
      />
    </SettingsGroup>
  );
}

/** A link someone sent: the shared note is copied into this account and arrives with the next pull. */
function SharedLinkField({ onSaved }: { onSaved(): void }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ text: string; error: boolean } | null>(null);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !text.trim()) return;
    const token = parseShareLink(text);
    if (!token) return setOutcome({ text: NOT_A_SHARE_LINK_TEXT, error: true });
    setBusy(true);
    setOutcome(null);
    try {
      const answer = await bridge.shareCall("copy_share", { p_token: token });
      if ((answer?.error !== undefined && answer.error !== null) || typeof answer?.note_id !== "string") {
        setOutcome({ text: shareErrorText(typeof answer?.error === "string" ? answer.error : ""), error: true });
      } else {
        setText("");
        setOutcome({ text: SAVED_SHARED_NOTE_TEXT, error: false });
        onSaved();
      }
    } catch (error) {
      setOutcome({ text: runErrorText(error), error: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="shared-link-field" noValidate onSubmit={(e) => void save(e)}>
      <div className="shared-link-input">
        <input
          type="text"
          value={text}
          placeholder={`Dán link ${SHARE_HOST}/n/…`}
          aria-label="Link chia sẻ"
          spellCheck={false}
          onChange={(e) => setText(e.target.value)}
        />
        <button type="submit" className="pill-btn" disabled={busy || !text.trim()}>
          {busy ? "Đang lưu…" : "Lưu"}
        </button>
      </div>
      {outcome && (
        <p className={outcome.error ? "shared-link-outcome error" : "shared-link-outcome"} role={outcome.error ? "alert" : "status"}>
          {outcome.text}
        </p>
      )}
    </form>
  );
}
