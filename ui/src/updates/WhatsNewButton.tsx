import { Bell, ExternalLink, Sparkles } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { PageKey } from "../app/pages";
import { bridge } from "../shell/bridge";
import { NEWS_URL, readSetOfPage, storeReadSet, WHATS_NEW } from "./whats-new";

interface Props {
  setPage(page: PageKey): void;
  /** The read set the button adds to; the page's own by default. */
  readSet?: Set<string>;
}

export default function WhatsNewButton({ setPage, readSet = readSetOfPage() }: Props) {
  const [open, setOpen] = useState(false);
  const [unread, setUnread] = useState(() => WHATS_NEW.filter((e) => !readSet.has(e.id)).map((e) => e.id));
  const [freshThisOpening, setFresh] = useState<string[]>([]);
  const button = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      const t = e.target as Node;
      if (button.current?.contains(t) || popup.current?.contains(t)) return;
      setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("keydown", key);
    };
  }, [open]);

  const toggle = () => {
    if (open) return setOpen(false);
    setFresh(unread);
    if (unread.length) {
      for (const e of WHATS_NEW) readSet.add(e.id);
      storeReadSet(readSet);
      setUnread([]);
    }
    setOpen(true);
  };

  const count = unread.length;
  return (
    <div className="whats-new-anchor">
      <button
        ref={button}
        type="button"
        className={open ? "support-button open" : "support-button"}
        aria-label={count ? `Có gì mới, ${count} chưa đọc` : "Có gì mới"}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={toggle}
      >
        <Bell size={16} />
        <span className="support-label">Có gì mới</span>
        {count > 0 && (
          <span className="unread-badge" aria-hidden="true">
            {count > 9 ? "9+" : count}
          </span>
        )}
      </button>
      {open && (
        <div ref={popup} className="whats-new" role="dialog" aria-label="Quorvane có gì mới">
          <div className="whats-new-head">
            <Sparkles size={15} />
            <span>Quorvane có gì mới</span>
          </div>
          <ul className="whats-new-list">
            {WHATS_NEW.map(({ id, icon: Icon, title, text, page }) => {
              const fresh = freshThisOpening.includes(id);
              const body = (
                <>
                  <span className="whats-new-icon">
                    <Icon size={15} />
                  </span>
                  <span className="whats-new-body">
                    <strong>{title}</strong>
                    <span>{text}</span>
                  </span>
                  {fresh && <span className="new-dot" role="img" aria-label="Mới" />}
                </>
              );
              return (
                <li key={id} className={fresh ? "whats-new-entry fresh" : "whats-new-entry"}>
                  {page ? (
                    <button
                      type="button"
                      onClick={() => {
                        setPage(page);
                        setOpen(false);
                      }}
                    >
                      {body}
                    </button>
                  ) : (
                    <div>{body}</div>
                  )}
                </li>
              );
            })}
          </ul>
          <button
            type="button"
            className="whats-new-footer"
            onClick={() => {
              bridge.openLink(NEWS_URL).catch(() => undefined);
              setOpen(false);
            }}
          >
            <ExternalLink size={13} />
            Xem mọi tính năng mới trên web
          </button>
        </div>
      )}
    </div>
  );
}
