import { UserRound, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import AppDialog from "../lib/AppDialog";
import { bridge, isDesktop } from "../shell/bridge";
import { emailOf, type AccountModel } from "./account-model";
import CreditShop from "./CreditShop";
import { SIGN_IN_EVENT } from "./sign-in-request";
import { errorText, minutesText } from "./text-forms";
import "./account.css";

interface Props {
  model: AccountModel;
  /** The sidebar is collapsed: the badge is its icon and dot alone. */
  compact?: boolean;
}

const SIGN_IN = "Đăng nhập";

/**
 * The account at the foot of the sidebar: who is signed in and the minutes left. It opens the account
 * dialog (sign-in, the minute shop, sign-out), also when a page asks for a signed-in user.
 */
export default function AccountBadge({ model, compact = false }: Props) {
  const { account } = model;
  const email = emailOf(account);
  // An empty address is no account; only where the address is shown does it stay empty.
  const signedIn = email !== null && email !== "";
  const name = email ?? SIGN_IN;
  const minutes = minutesText(account?.balanceSeconds);

  const [open, setOpen] = useState(false);
  const [typedEmail, setTypedEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [googlePending, setGooglePending] = useState(false);

  useEffect(() => {
    const ask = () => {
      setOpen(true);
      setMessage("Đăng nhập để bắt đầu ghi và tóm tắt.");
    };
    window.addEventListener(SIGN_IN_EVENT, ask);
    return () => window.removeEventListener(SIGN_IN_EVENT, ask);
  }, []);

  const locked = model.capturing || model.meetingActive;
  const disabled = !isDesktop || busy || googlePending || locked;

  const refresh = async () => {
    await model.refreshAccount();
  };

  // Send code, verify and sign-out: one account action at a time, its outcome as the message.
  const run = async (action: () => Promise<string>) => {
    setBusy(true);
    setMessage("");
    try {
      setMessage(await action());
    } catch (error) {
      setMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const sendCode = () =>
    run(async () => {
      await bridge.accountSendCode(typedEmail);
      setCodeSent(true);
      return `Đã gửi mã xác nhận tới ${typedEmail.trim()}.`;
    });

  const verify = () =>
    run(async () => {
      await bridge.accountVerify(typedEmail, code);
      setCode("");
      setCodeSent(false);
      await refresh();
      return "Đã đăng nhập.";
    });

  const signOut = () =>
    run(async () => {
      await bridge.accountSignOut();
      await refresh();
      return "Đã đăng xuất.";
    });

  // Not through `run`: a Google sign-in waits on the browser, and its cancel button stays on.
  const google = async () => {
    setGooglePending(true);
    setMessage("Hoàn tất đăng nhập trên trình duyệt vừa mở.");
    try {
      await bridge.accountGoogle();
      await refresh();
      setMessage("Đã đăng nhập.");
    } catch (error) {
      const text = errorText(error);
      setMessage(text === "cancelled" ? "" : text);
    } finally {
      setGooglePending(false);
    }
  };

  const cancelGoogle = () => void bridge.accountGoogleCancel().catch(() => undefined);

  const close = () => {
    if (googlePending) cancelGoogle();
    setOpen(false);
  };

  const title = compact ? (signedIn ? `${name} · ${minutes}` : name) : model.ready ? "Sẵn sàng" : "Đang khởi động";

  return (
    <>
      <button
        type="button"
        className={compact ? "worker-badge account-badge account-badge-compact" : "worker-badge account-badge"}
        aria-label={`Tài khoản: ${name}`}
        aria-haspopup="dialog"
        title={title}
        onClick={() => {
          setOpen(true);
          setMessage("");
          model.refreshAccount();
        }}
      >
        <span className="account-badge-line">
          <UserRound size={14} />
          <strong className="account-badge-name">{name}</strong>
        </span>
        <span className="account-badge-line">
          <span className={model.ready ? "status-dot ready" : "status-dot"} />
          <span className="account-badge-minutes">{signedIn ? minutes : "Để bắt đầu ghi và tóm tắt"}</span>
        </span>
      </button>
      {open && (
        <AppDialog label="Tài khoản Quorvane" className="account-popover" onClose={close}>
          <button type="button" className="account-close" aria-label="Đóng" onClick={close}>
            <X size={16} />
          </button>
          {signedIn ? (
            <div className="account-view">
              <strong className="account-email">{email}</strong>
              <div className="account-minutes">{minutes}</div>
              <p className="muted">Chép lời, dịch và tóm tắt dùng phút của tài khoản.</p>
              {isDesktop && <CreditShop onPaid={() => void model.refreshAccount()} />}
              <button type="button" className="pill-btn" disabled={disabled} onClick={() => void signOut()}>
                Đăng xuất
              </button>
            </div>
          ) : account && account.configured === false ? (
            <p className="muted">Bản build này chưa kết nối máy chủ Quorvane.</p>
          ) : (
            <SignInView
              email={typedEmail}
              setEmail={setTypedEmail}
              code={code}
              setCode={setCode}
              codeSent={codeSent}
              disabled={disabled}
              googlePending={googlePending}
              onGoogle={() => void google()}
              onCancelGoogle={cancelGoogle}
              onSendCode={() => void sendCode()}
              onVerify={() => void verify()}
            />
          )}
          {locked && <p className="muted">Kết thúc cuộc họp để đổi tài khoản.</p>}
          {message && (
            <p role="status" className="groq-key-message">
              {message}
            </p>
          )}
        </AppDialog>
      )}
    </>
  );
}

interface SignInProps {
  email: string;
  setEmail(text: string): void;
  code: string;
  setCode(text: string): void;
  codeSent: boolean;
  disabled: boolean;
  googlePending: boolean;
  onGoogle(): void;
  onCancelGoogle(): void;
  onSendCode(): void;
  onVerify(): void;
}

function SignInView(props: SignInProps) {
  const { email, code, codeSent, disabled } = props;
  const emailReady = email.trim() !== "";
  const codeReady = code.trim() !== "";

  const codeField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (codeSent) codeField.current?.focus();
  }, [codeSent]);

  const onEnter = (ready: boolean, act: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    if (ready && !disabled) act();
  };

  return (
    <div className="account-view">
      <strong className="account-title">Đăng nhập Quorvane</strong>
      {props.googlePending ? (
        <button type="button" className="pill-btn" onClick={props.onCancelGoogle}>
          Huỷ đăng nhập Google
        </button>
      ) : (
        <button type="button" className="pill-btn google-btn" disabled={disabled} onClick={props.onGoogle}>
          <GoogleMark />
          Tiếp tục với Google
        </button>
      )}
      <p className="muted account-or">hoặc nhận mã qua email</p>
      <div className="account-row">
        <input
          className="account-input"
          aria-label="Email"
          type="email"
          autoComplete="email"
          spellCheck={false}
          placeholder="ban@congty.vn"
          value={email}
          disabled={disabled}
          onChange={(e) => props.setEmail(e.target.value)}
          onKeyDown={onEnter(emailReady, props.onSendCode)}
        />
        <button
          type="button"
          className={codeSent ? "pill-btn" : "pill-btn primary"}
          disabled={disabled || !emailReady}
          onClick={props.onSendCode}
        >
          {codeSent ? "Gửi lại mã" : "Gửi mã"}
        </button>
      </div>
      {codeSent && (
        <div className="account-row">
          <input
            ref={codeField}
            className="account-input"
            aria-label="Mã xác nhận"
            inputMode="numeric"
            autoComplete="one-time-code"
            placeholder="Nhập mã trong email"
            value={code}
            disabled={disabled}
            onChange={(e) => props.setCode(e.target.value)}
            onKeyDown={onEnter(codeReady, props.onVerify)}
          />
          <button type="button" className="pill-btn primary" disabled={disabled || !codeReady} onClick={props.onVerify}>
            Đăng nhập
          </button>
        </div>
      )}
    </div>
  );
}

function GoogleMark() {
  return (
    <svg className="google-mark" viewBox="0 0 18 18" width="16" height="16" aria-hidden="true">
      <path fill="#4285F4" d="M17.64 9.2c0-.64-.06-1.25-.16-1.84H9v3.48h4.84a4.14 4.14 0 0 1-1.8 2.72v2.26h2.92c1.7-1.57 2.68-3.88 2.68-6.62z" />
      <path fill="#34A853" d="M9 18c2.43 0 4.47-.8 5.96-2.18l-2.92-2.26c-.8.54-1.84.86-3.04.86-2.34 0-4.32-1.58-5.03-3.7H.96v2.33A9 9 0 0 0 9 18z" />
      <path fill="#FBBC05" d="M3.97 10.72A5.41 5.41 0 0 1 3.68 9c0-.6.1-1.18.29-1.72V4.95H.96A9 9 0 0 0 0 9c0 1.45.35 2.83.96 4.05l3.01-2.33z" />
      <path fill="#EA4335" d="M9 3.58c1.32 0 2.5.45 3.44 1.35l2.58-2.58A8.65 8.65 0 0 0 9 0 9 9 0 0 0 .96 4.95l3.01 2.33C4.68 5.16 6.66 3.58 9 3.58z" />
    </svg>
  );
}
