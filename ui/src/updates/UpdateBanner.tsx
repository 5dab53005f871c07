import { Download } from "lucide-react";
import { useEffect, useState } from "react";
import { shellOps } from "../shell/shell-ops";

/** Checks once, installs a newer version in the background and offers the restart. */
export default function UpdateBanner({ busy }: { busy: boolean }) {
  const [installed, setInstalled] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      const offer = await shellOps.updaterCheck();
      if (!offer) return;
      await shellOps.updaterDownloadAndInstall();
      if (live) setInstalled(offer.version);
    })().catch((error) => console.warn("Update check failed", error));
    return () => {
      live = false;
    };
  }, []);

  if (!installed) return null;
  const restart = () => {
    setRestarting(true);
    shellOps.restart().catch((error) => console.warn("Restart failed", error));
  };
  return (
    <div className="update-banner" role="status">
      <Download size={16} />
      <span>
        {`Quorvane ${installed} đã sẵn sàng. `}
        {busy ? "Khởi động lại sau khi kết thúc cuộc họp." : "Khởi động lại để cập nhật."}
      </span>
      <button type="button" className="pill-btn primary" disabled={busy || restarting} onClick={restart}>
        {restarting ? "Đang khởi động lại…" : "Khởi động lại"}
      </button>
    </div>
  );
}
