// The idle home page's tour of the main features: six cards, each opening a guide with an animated
// demo and the action that gets the user there.
import { FileAudio, Languages, MessageCircleQuestion, PanelTop, Puzzle, Sparkles, X, type LucideIcon } from "lucide-react";
import { useState } from "react";
import type { PageKey } from "../app/pages";
import { DemoPlayer, type SceneKey } from "../demos";
import AppDialog from "../lib/AppDialog";
import { isMac, islandHotKeyLabel } from "../lib/platform";
import { bridge } from "../shell/bridge";
import { languageLabel, sourceLabel } from "./controls";
import type { SessionPageModel } from "./session-model";

/** The companion extension's listing in the Chrome Web Store. */
export const EXTENSION_STORE_URL = "https://chromewebstore.google.com/search/Quorvane%20Companion";

interface Props {
  model: SessionPageModel;
  setPage(page: PageKey): void;
}

interface Card {
  scene: SceneKey;
  icon: LucideIcon;
  title: string;
  text: string;
  steps: string[];
  action: string;
  /** Starts the action; pages are switched after the guide has closed. */
  act(): void;
  disabled?: boolean;
}

const settle = (p: Promise<unknown>) => void p.catch(() => undefined);

function featureCards(model: SessionPageModel, setPage: (page: PageKey) => void): Card[] {
  const mac = isMac();
  const hotKey = islandHotKeyLabel();
  const source = sourceLabel(model.audioInput).toLowerCase();
  return [
    {
      scene: "meeting",
      icon: Sparkles,
      title: "Tóm tắt trực tiếp",
      text: "Ghi lời theo từng người nói, rút ra ý chính, quyết định và việc cần làm ngay trong cuộc họp.",
      steps: [
        `Bấm “Bắt đầu tóm tắt”. Quorvane ghi ${source}; đổi nguồn trong Cài đặt.`,
        "Bản ghi hiện ở cột trái theo từng người nói, bản tóm tắt bên phải tự cập nhật. Bấm “Cập nhật tóm tắt” để làm mới ngay.",
        "Bấm “Kết thúc & lưu”: Quorvane gợi ý tên và lưu thành ghi chú có ý chính, quyết định và việc cần làm.",
      ],
      action: "Bắt đầu tóm tắt",
      act: () => settle(model.startMeeting()),
      disabled: !model.canStartMeeting || model.busy,
    },
    {
      scene: "translate",
      icon: Languages,
      title: "Phiên dịch - lồng tiếng",
      text: "Tự nhận diện tiếng Anh, tiếng Trung, dịch ngay khi đang nói và đọc to bản dịch bằng giọng tiếng Việt.",
      steps: [
        "Mở Phiên dịch, chọn ngôn ngữ người nói (hoặc để tự nhận diện) rồi bấm “Bắt đầu”.",
        "Mỗi câu hiện kèm bản dịch tiếng Việt ngay khi người nói vừa dứt lời.",
        "Bật “Nghe bản dịch” để Quorvane đọc to bằng giọng tiếng Việt.",
      ],
      action: "Mở Phiên dịch",
      act: () => setPage("translate"),
    },
    {
      scene: "ask",
      icon: MessageCircleQuestion,
      title: "Hỏi về cuộc họp",
      text: "Bôi đen một đoạn bản ghi hoặc hỏi bất cứ điều gì về nội dung vừa nghe.",
      steps: [
        "Trong lúc họp, bôi đen một đoạn bản ghi hoặc tóm tắt rồi bấm “Hỏi AI” hiện ngay cạnh đoạn đó.",
        "Hoặc gõ câu hỏi vào khung hỏi đáp ở cuối bản ghi, ví dụ “Họ vừa chốt điều gì?”.",
        `Đang ở ứng dụng khác: bấm ${hotKey} để hỏi ngay trên island.`,
        "Với cuộc họp đã lưu: mở ghi chú và bấm “Hỏi về cuộc họp này”.",
      ],
      action: "Mở ghi chú",
      act: () => setPage("notes"),
    },
    {
      scene: "island",
      icon: PanelTop,
      title: "Phụ đề trên mọi ứng dụng",
      text: mac
        ? "Island ở notch hiện bản ghi và bản dịch, kể cả khi xem video toàn màn hình."
        : "Island ở cạnh trên màn hình hiện bản ghi và bản dịch, kể cả khi xem video toàn màn hình.",
      steps: [
        "Bật “Hiện island” trong Cài đặt → Quorvane Island.",
        `Island nằm ${mac ? "ở notch" : "giữa cạnh trên màn hình"}. Bấm “Bắt đầu nghe” trên island: Quorvane ghi âm thanh máy, không cần mở cửa sổ chính.`,
        "Rê chuột vào island để chọn nguồn âm thanh. Nhấp đúp để chuyển sang dạng phụ đề, kéo để đặt ở góc màn hình.",
        `Bấm ${hotKey} để hỏi về những gì đang nghe.`,
      ],
      action: "Cài đặt island",
      act: () => setPage("settings"),
    },
    {
      scene: "file",
      icon: FileAudio,
      title: "Dịch file & link",
      text: "Biến video, podcast hay file ghi âm thành phụ đề, biên bản hoặc bài viết.",
      steps: [
        "Chọn file ghi âm, video, hoặc dán link, rồi bấm “Bắt đầu”.",
        "Quorvane nghe hết file, ghi lại lời nói và dịch sang tiếng Việt.",
        "Tải phụ đề (.srt), bản ghi, hoặc mở thành ghi chú để AI viết biên bản, bài viết.",
      ],
      action: "Mở Dịch file",
      act: () => setPage("file"),
    },
    {
      scene: "browser",
      icon: Puzzle,
      title: "Dịch video trên trình duyệt",
      text: "Lồng tiếng Việt và hiện phụ đề ngay trên YouTube, Coursera, Udemy, Bilibili… trong Chrome hoặc Edge.",
      steps: [
        "Cài tiện ích Quorvane Companion cho Chrome hoặc Edge từ Chrome Web Store.",
        "Bấm biểu tượng Quorvane trên thanh công cụ trình duyệt, rồi bấm “Cho phép” khi app hỏi.",
        "Mở video và bấm “Dịch”: phụ đề tiếng Việt hiện lên, giọng lồng tiếng đọc theo.",
      ],
      // No extension can be connected before the browser bridge is part of the build.
      action: "Cài tiện ích",
      act: () => {
        settle(bridge.openLink(EXTENSION_STORE_URL));
        setPage("watch");
      },
    },
  ];
}

function FeatureGuide({ card, onClose }: { card: Card; onClose(): void }) {
  const Icon = card.icon;
  return (
    <AppDialog label={`Cách dùng: ${card.title}`} onClose={onClose} className="feature-guide">
      <header className="feature-guide-head">
        <span className="feature-icon">
          <Icon size={18} />
        </span>
        <h2>{card.title}</h2>
        <button type="button" className="icon-button" aria-label="Đóng" onClick={onClose}>
          <X size={16} />
        </button>
      </header>
      <DemoPlayer key={card.scene} scene={card.scene} steps={card.steps} />
      <div className="dialog-actions">
        <button type="button" className="pill-btn" onClick={onClose}>
          Đóng
        </button>
        <button
          type="button"
          className="pill-btn primary"
          autoFocus
          disabled={card.disabled}
          onClick={() => {
            onClose();
            card.act();
          }}
        >
          {card.action}
        </button>
      </div>
    </AppDialog>
  );
}

export default function FeatureTour({ model, setPage }: Props) {
  const [open, setOpen] = useState<SceneKey | null>(null);
  const cards = featureCards(model, setPage);
  const card = cards.find((c) => c.scene === open);
  const untranslated = model.sourceLanguage !== "vi" && !model.translateForeign;
  return (
    <section className="feature-tour" aria-label="Tính năng chính">
      <div className="feature-grid">
        {cards.map(({ scene, icon: Icon, title, text }) => (
          <button key={scene} type="button" className="feature-card glass-card" onClick={() => setOpen(scene)}>
            <span className="feature-icon">
              <Icon size={18} />
            </span>
            <span className="feature-title">{title}</span>
            <span className="feature-hover">
              <span className="feature-text">{text}</span>
              <span className="feature-more">Xem cách dùng</span>
            </span>
          </button>
        ))}
      </div>
      <p className="tour-setup">
        <span>
          {`Ghi ${sourceLabel(model.audioInput).toLowerCase()} · ${languageLabel(model.sourceLanguage)}${untranslated ? " · không dịch" : ""}`}
        </span>
        <button type="button" className="link-button" onClick={() => setPage("settings")}>
          Thay đổi
        </button>
      </p>
      {card && <FeatureGuide card={card} onClose={() => setOpen(null)} />}
    </section>
  );
}
