import { useEffect, useState } from "react";
import { isMac, islandHotKeyLabel } from "../lib/platform";
import { SettingsGroup, SettingsRow, Switch } from "../lib/SettingsGroup";
import { readSwitch, writeSwitch } from "../lib/storage";
import type { ApplicationModel } from "../model";
import { SessionSettings } from "../session";
import { bridge } from "../shell/bridge";
import { shellOps } from "../shell/shell-ops";
import { SyncCard } from "../sync";
import { THEMES, themeById, type ThemeId } from "../themes/themes";
import TranslationStyleSection from "./TranslationStyleSection";

interface Props {
  model: ApplicationModel;
  theme: ThemeId;
  setTheme(id: ThemeId): void;
}

export const ISLAND_KEY = "islandEnabled";
export const RUN_IN_BACKGROUND_KEY = "runInBackground";

// The sections of the speaker voices and browser extension take their places between these when
// their subsystems are part of the build: voices after the meeting reminder, the extension last.
// Note sync sits before the meeting settings, for a signed-in account only.
export default function SettingsPage({ model, theme, setTheme }: Props) {
  const mac = isMac();
  const [island, setIsland] = useState(() => readSwitch(ISLAND_KEY));
  const [reminder, setReminder] = useState(() => readSwitch(RUN_IN_BACKGROUND_KEY));

  // The island's own menu can switch it off while this page is open.
  useEffect(() => {
    const off = bridge.onIslandEnabled((on) => setIsland(on === true));
    off.catch(() => undefined);
    return () => void off.then((f) => f(), () => undefined);
  }, []);

  const changeIsland = (on: boolean) => {
    setIsland(on);
    writeSwitch(ISLAND_KEY, on);
    shellOps.sendIslandEnabled(on).catch(() => undefined);
  };

  const changeReminder = (on: boolean) => {
    setReminder(on);
    writeSwitch(RUN_IN_BACKGROUND_KEY, on);
    bridge.setMeetingWatch(on).catch(() => undefined);
  };

  return (
    <div className="page-scroll">
      <div className="page-wrap settings-page">
        <header className="page-header">
          <span className="eyebrow">SYSTEM</span>
          <h1>Cài đặt &amp; trạng thái</h1>
          <p className="page-subtitle">Tùy chỉnh Quorvane theo cách bạn muốn sử dụng.</p>
        </header>

        <SettingsGroup title="Giao diện">
          <SettingsRow
            label="Chủ đề"
            hint={themeById(theme).hint}
            control={
              <div className="segmented appearance-picker" role="group" aria-label="Chủ đề">
                {THEMES.map((t) => (
                  <button
                    key={t.id}
                    type="button"
                    aria-pressed={t.id === theme}
                    className={t.id === theme ? "selected" : undefined}
                    onClick={() => setTheme(t.id)}
                  >
                    {t.label}
                  </button>
                ))}
              </div>
            }
          />
        </SettingsGroup>

        {model.account?.email && <SyncCard engine={model.sync} notes={model.notes} />}

        <SessionSettings model={model} />

        <SettingsGroup
          title="Quorvane Island"
          note={`Kéo island tới góc hoặc cạnh màn hình; nhấp đúp để đưa về ${mac ? "notch" : "giữa cạnh trên"}.`}
        >
          <SettingsRow
            toggle
            label={mac ? "Hiện island ở notch" : "Hiện island"}
            hint="Bản ghi, bản dịch và hỏi đáp trên mọi ứng dụng, kể cả video toàn màn hình."
            control={<Switch name="Hiện Quorvane Island" checked={island} onChange={changeIsland} />}
          />
          <SettingsRow label="Hỏi về những gì đang nghe" control={<kbd className="settings-key">{islandHotKeyLabel()}</kbd>} />
        </SettingsGroup>

        <SettingsGroup
          title="Nhắc ghi chú"
          note="Quorvane chỉ xem micro có đang được app khác dùng hay không, không nghe và không gửi gì đi."
        >
          <SettingsRow
            toggle
            label="Nhắc khi cuộc họp bắt đầu"
            hint="Khi Zoom, Meet, Teams… bắt đầu dùng micro, island hỏi bạn có muốn ghi chú cuộc họp không. Chỉ hoạt động khi Quorvane đang mở."
            control={<Switch name="Nhắc khi cuộc họp bắt đầu" checked={reminder} onChange={changeReminder} />}
          />
        </SettingsGroup>

        <TranslationStyleSection />
      </div>
    </div>
  );
}
