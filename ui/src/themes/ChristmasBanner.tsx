import { TreePine } from "lucide-react";
import type { ThemeId } from "./themes";

interface Props {
  previous: ThemeId;
  setTheme(id: ThemeId): void;
  keep(): void;
}

export default function ChristmasBanner({ previous, setTheme, keep }: Props) {
  return (
    <div className="update-banner noel-banner" role="status">
      <TreePine size={16} />
      <span>Đã bật giao diện Giáng sinh. Đổi lại bất cứ lúc nào trong Cài đặt → Giao diện.</span>
      <button type="button" className="pill-btn" onClick={() => setTheme(previous)}>
        Về giao diện cũ
      </button>
      <button type="button" className="pill-btn primary" onClick={keep}>
        Giữ
      </button>
    </div>
  );
}
