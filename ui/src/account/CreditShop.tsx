import { useEffect, useRef, useState } from "react";
import { bridge } from "../shell/bridge";
import type { AccountOffer } from "../shell/records";
import { hoursText, numberOf, priceText, purchaseErrorText } from "./text-forms";
import "./account.css";

/** How often a pending order's state is asked for. */
export const ORDER_POLL_MS = 4_000;
/** How long a pending order is waited for, from its start. */
export const ORDER_LIMIT_MS = 35 * 60_000;

interface PendingOrder {
  code: number;
  offer: AccountOffer;
  /** When the order was started, in milliseconds. */
  since: number;
}

interface Props {
  /** Called after an order was paid. */
  onPaid(): void;
}

/** The offers that can be bought: an offer without a text id could not be named to the backend. */
function shownOffers(answer: unknown): AccountOffer[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (offer): offer is AccountOffer =>
      offer !== null && typeof offer === "object" && typeof offer.id === "string" && offer.id !== "",
  );
}

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

function paidHours(offer: AccountOffer): string {
  return hoursText((numberOf(offer.hours) ?? 0) + (numberOf(offer.bonus_hours) ?? 0));
}

/**
 * The shop of minute packages: its offers, a purchase in the browser and the wait for its payment.
 * Everything here lives only while the shop is shown: unmounting stops the wait.
 */
export default function CreditShop({ onPaid }: Props) {
  const [offers, setOffers] = useState<AccountOffer[] | null>(null);
  const [pending, setPending] = useState<PendingOrder | null>(null);
  const [message, setMessage] = useState("");
  const [buying, setBuying] = useState(false);
  // The order being waited for; an answer about any other (forgotten) order is ignored.
  const current = useRef<PendingOrder | null>(null);
  const alive = useRef(false);
  const paid = useRef(onPaid);
  useEffect(() => {
    paid.current = onPaid;
  });

  const wait = (order: PendingOrder | null) => {
    current.current = order;
    setPending(order);
  };

  useEffect(() => {
    alive.current = true;
    bridge.accountOffers().then(
      (answer) => alive.current && setOffers(shownOffers(answer)),
      (error: unknown) => {
        if (!alive.current) return;
        setOffers([]);
        setMessage(purchaseErrorText(error));
      },
    );
    return () => {
      alive.current = false;
      current.current = null;
    };
  }, []);

  useEffect(() => {
    if (!pending) return;
    const order = pending;
    // Ticks do not wait for each other: a slow answer never delays the next question.
    const timer = setInterval(() => {
      if (current.current !== order) return;
      if (Date.now() - order.since > ORDER_LIMIT_MS) {
        wait(null);
        setMessage("Hết thời gian chờ thanh toán.");
        return;
      }
      bridge.accountOrderStatus(order.code).then(
        (answer: unknown) => {
          if (current.current !== order) return;
          const status = answer !== null && typeof answer === "object" ? (answer as { status?: unknown }).status : undefined;
          if (status === "paid") {
            wait(null);
            setMessage(`Đã cộng ${paidHours(order.offer)} vào tài khoản. Cảm ơn bạn!`);
            paid.current();
          } else if (status === "cancelled") {
            wait(null);
            setMessage("Thanh toán đã huỷ.");
          }
        },
        () => undefined, // no news; asked again at the next tick
      );
    }, ORDER_POLL_MS);
    return () => clearInterval(timer);
  }, [pending]);

  const buy = async (offer: AccountOffer) => {
    setBuying(true);
    setMessage("");
    try {
      const code: unknown = await bridge.accountBuy(offer.id);
      if (!alive.current) return;
      if (typeof code === "number" && Number.isFinite(code)) wait({ code, offer, since: Date.now() });
      else setMessage(purchaseErrorText("payment_unavailable"));
    } catch (error) {
      if (alive.current) setMessage(purchaseErrorText(error));
    } finally {
      if (alive.current) setBuying(false);
    }
  };

  const status = message ? (
    <p role="status" className="groq-key-message">
      {message}
    </p>
  ) : null;

  if (pending) {
    return (
      <div className="credit-shop">
        <div className="credit-waiting">
          <span className="status-dot ready" />
          <span>Đang chờ thanh toán {textOf(pending.offer.name)}…</span>
        </div>
        <p className="muted">
          Trang thanh toán payOS đã mở trong trình duyệt. Quét mã QR bằng app ngân hàng, số phút sẽ được cộng tự động.
        </p>
        <button type="button" className="pill-btn" onClick={() => wait(null)}>
          Chọn gói khác
        </button>
        {status}
      </div>
    );
  }

  return (
    <div className="credit-shop">
      <strong className="credit-shop-title">Mua thêm giờ</strong>
      {offers === null ? (
        <p className="muted">Đang tải bảng giá…</p>
      ) : (
        <div className="credit-offers">
          {offers.map((offer, index) => (
            <CreditOffer key={`${index}:${offer.id}`} offer={offer} disabled={buying} onBuy={() => void buy(offer)} />
          ))}
        </div>
      )}
      {status}
    </div>
  );
}

function CreditOffer({ offer, disabled, onBuy }: { offer: AccountOffer; disabled: boolean; onBuy(): void }) {
  const bonus = numberOf(offer.bonus_hours) ?? 0;
  const promo = textOf(offer.promo_label);
  const original = numberOf(offer.original_price_vnd);
  const price = priceText(offer.price_vnd);
  return (
    <button type="button" className={offer.highlight === true ? "credit-offer highlight" : "credit-offer"} disabled={disabled} onClick={onBuy}>
      <span className="credit-offer-main">
        <strong>{textOf(offer.name)}</strong>
        <small>
          {hoursText(offer.hours)}
          {bonus > 0 && <em>{` + tặng ${hoursText(bonus)}`}</em>}
        </small>
        {promo && <span className="credit-badge">{promo}</span>}
      </span>
      <span className="credit-offer-price">
        {original !== null && original !== 0 && <s>{priceText(original)}</s>}
        {price && <strong>{price}</strong>}
      </span>
    </button>
  );
}
