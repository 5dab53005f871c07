// The six demo scenes, drawn with ordinary elements. Every animated element is switched by an on
// flag and an entrance delay; the style sheet does the animating.
import {
  BookOpen, Check, Download, FileAudio, Languages, MessageCircleQuestion, Mic, Sparkles, Volume2,
} from "lucide-react";
import type { CSSProperties, ReactNode } from "react";
import { islandHotKeyLabel } from "../lib/platform";
import { SPEAKERS, type SceneKey } from "./scene-data";

type Flag = { on: boolean; d?: number };
const delay = (d = 0) => ({ "--d": `${d}s` }) as CSSProperties;
const cls = (base: string, on: boolean, extra = "") => `${base}${on ? " on" : ""}${extra ? " " + extra : ""}`;

function Frame({ on, screen, centred, children }: { on: boolean; screen?: boolean; centred?: boolean; children?: ReactNode }) {
  return <div className={cls("demo-frame", on, `${screen ? "screen" : ""} ${centred ? "centred" : ""}`.trim())}>{children}</div>;
}
function Enter({ on, d, className = "", style, children }: Flag & { className?: string; style?: CSSProperties; children: ReactNode }) {
  return (
    <div className={cls("demo-enter", on, className)} style={{ ...delay(d), ...style }}>
      {children}
    </div>
  );
}
function Press({ on, d, className = "", children }: Flag & { className?: string; children: ReactNode }) {
  return (
    <span className={cls("demo-press", on, className)} style={delay(d)}>
      {children}
    </span>
  );
}
const Typing = ({ on, d, text }: Flag & { text: string }) => (
  <span className={cls("demo-typing", on)} style={{ ...delay(d), "--n": text.length } as CSSProperties}>
    {text}
  </span>
);
const Mark = ({ on, d, children }: Flag & { children: ReactNode }) => (
  <span className={cls("demo-mark", on)} style={delay(d)}>
    {children}
  </span>
);
const Bar = ({ on, d, w }: Flag & { w: number }) => (
  <span className={cls("demo-bar", on)} style={{ ...delay(d), "--w": `${w}%` } as CSSProperties} />
);
const Wave = ({ bars = 5 }: { bars?: number }) => (
  <span className="demo-wave">
    {Array.from({ length: bars }, (_, i) => (
      <i key={i} style={{ animationDelay: `${i * 0.18}s` }} />
    ))}
  </span>
);
const MiniSwitch = ({ on, d }: Flag) => <span className={cls("demo-switch", on)} style={delay(d)} />;
const Tag = ({ who }: { who: 0 | 1 }) => <b className={who === 0 ? "demo-tag first" : "demo-tag second"}>{SPEAKERS[who]}</b>;
const Island = ({ form, children }: { form?: "wide" | "caption" | "ask"; children?: ReactNode }) => (
  <div className={`demo-island${form ? " " + form : ""}`}>{children}</div>
);
const KeyBox = ({ on, d }: Flag) => (
  <Enter on={on} d={d} className="demo-key">
    {islandHotKeyLabel()}
  </Enter>
);
const Pill = ({ primary, children }: { primary?: boolean; children: ReactNode }) => (
  <span className={primary ? "demo-pill primary" : "demo-pill"}>{children}</span>
);

function MeetingScene({ step }: { step: number }) {
  const live = step === 1 || step === 2;
  return (
    <>
      <Frame on={step === 0} centred>
        <Press on={step === 0} d={1.3} className="demo-start">
          <Mic size={22} />
          <span>Bắt đầu tóm tắt</span>
        </Press>
      </Frame>
      <Frame on={live}>
        <div className="demo-head">
          <span className="demo-rec" /> Đang ghi · 00:42
          <Enter on={live} d={0.2} className="demo-right">
            <Pill>Kết thúc &amp; lưu</Pill>
          </Enter>
        </div>
        <div className="demo-columns">
          <div className="demo-card" style={{ flex: 1.3 }}>
            <Enter on={live} d={0.3}><Tag who={0} /> Mình chốt ra mắt vào thứ Sáu nhé.</Enter>
            <Enter on={live} d={1.0}><Tag who={1} /> Ok, mình lo bản demo.</Enter>
            <Enter on={live} d={1.7}><Tag who={0} /> Còn phần giá thì tuần sau.</Enter>
          </div>
          <div className="demo-card" style={{ flex: 1 }}>
            <Enter on={live} d={0.6} className="demo-heading"><Sparkles size={11} /> Ý chính</Enter>
            <Bar on={live} d={0.9} w={90} />
            <Bar on={live} d={1.3} w={70} />
            <Enter on={live} d={1.8} className="demo-heading">Việc cần làm</Enter>
            <Bar on={live} d={2.1} w={80} />
          </div>
        </div>
        <Enter on={step === 2} d={1.0} className="demo-toast">
          <BookOpen size={12} /> Đã lưu: Họp ra mắt sản phẩm
        </Enter>
      </Frame>
    </>
  );
}

function TranslateScene({ step }: { step: number }) {
  return (
    <Frame on={step >= 0}>
      <div className="demo-head">
        <span className="demo-chip"><Languages size={12} /> Tiếng Anh → Tiếng Việt</span>
        <Press on={step === 0} d={1.3} className="demo-right">
          <Pill primary>{step >= 1 ? "Dừng" : "Bắt đầu"}</Pill>
        </Press>
      </div>
      <div className="demo-card">
        <Enter on={step >= 1} d={0.1} className="demo-caption">ĐANG DỊCH TRỰC TIẾP</Enter>
        <Enter on={step >= 1} d={0.4} className="demo-muted">We’ll ship the new version on Friday.</Enter>
        <div className="demo-large"><Typing on={step >= 1} d={1.1} text="Chúng ta sẽ phát hành bản mới vào thứ Sáu." /></div>
      </div>
      <Enter on={step === 2} d={0.1} className="demo-row">
        <MiniSwitch on={step === 2} d={0.1} /> <Volume2 size={12} /> Nghe bản dịch <Wave />
      </Enter>
    </Frame>
  );
}

function AskScene({ step }: { step: number }) {
  const transcript = step === 0 || step === 1;
  return (
    <>
      <Frame on={transcript}>
        <div className="demo-card">
          <div><Tag who={0} /> Mình chốt ra mắt vào thứ Sáu nhé.</div>
          <div><Tag who={1} /> <Mark on={step === 0} d={0.5}>Ok, mình lo bản demo và slide giới thiệu.</Mark></div>
          <div><Tag who={0} /> Còn phần giá thì tuần sau.</div>
        </div>
        <Enter on={step === 0} d={1.4} className="demo-bubble" style={{ left: "34%", top: 36 }}>
          <Sparkles size={11} /> Hỏi AI
        </Enter>
        {step === 1 && (
          <>
            <div className="demo-question"><Typing on d={0.3} text="Họ vừa chốt điều gì?" /></div>
            <Enter on d={1.6} className="demo-answer">
              <Sparkles size={11} /> Ra mắt thứ Sáu; {SPEAKERS[1]} lo bản demo, giá bàn tuần sau.
            </Enter>
          </>
        )}
      </Frame>
      <Frame on={step === 2} screen>
        <Island form="wide">
          <MessageCircleQuestion size={12} /> <Typing on={step === 2} d={1.0} text="Đang nói về gì vậy?" />
        </Island>
        <KeyBox on={step === 2} d={0.2} />
      </Frame>
      <Frame on={step === 3}>
        <div className="demo-card">
          <b>Họp ra mắt sản phẩm</b>
          <Bar on={step === 3} w={85} />
          <Bar on={step === 3} w={65} />
          <Bar on={step === 3} w={75} />
        </div>
        <Enter on={step === 3} d={1.3} className="demo-answer raised">Hỏi gì cũng được về cuộc họp đã lưu.</Enter>
        <span className="demo-corner"><Pill primary><Sparkles size={11} /> Hỏi về cuộc họp này</Pill></span>
      </Frame>
    </>
  );
}

function IslandScene({ step }: { step: number }) {
  const form = step === 2 ? "caption" : step === 3 ? "ask" : "wide";
  return (
    <>
      <Frame on={step === 0} centred>
        <div className="demo-card demo-row">
          <span>
            <b>Hiện island</b>
            <br />
            <small>Ở notch, trên mọi ứng dụng</small>
          </span>
          <MiniSwitch on={step === 0} d={1.0} />
        </div>
      </Frame>
      <Frame on={step >= 1} screen>
        <div className="demo-video" />
        <Island form={form}>
          {step === 1 && (<><Mic size={12} /> Bắt đầu nghe <Wave bars={4} /></>)}
          {step === 2 && (<><span>Hello everyone, welcome back.</span><b>Xin chào mọi người, chào mừng trở lại.</b></>)}
          {step === 3 && (<><MessageCircleQuestion size={12} /> <Typing on d={1.0} text="Họ vừa nhắc tới con số nào?" /></>)}
        </Island>
        <KeyBox on={step === 3} d={0.2} />
      </Frame>
    </>
  );
}

function FileScene({ step }: { step: number }) {
  return (
    <>
      <Frame on={step === 0}>
        <div className="demo-drop">
          <small>Chọn file ghi âm · hoặc dán link</small>
          <Enter on={step === 0} d={0.2} className="demo-file-drop"><FileAudio size={12} /> phong-van.mp3</Enter>
        </div>
        <Press on={step === 0} d={1.6} className="demo-corner"><Pill primary>Bắt đầu</Pill></Press>
      </Frame>
      <Frame on={step === 1} centred>
        <div className="demo-card" style={{ width: "72%" }}>
          <div className="demo-row"><b>phong-van.mp3</b><small className="demo-muted demo-right">Đang nghe và dịch…</small></div>
          <span className={cls("demo-track", step === 1)} style={delay(0.2)}><i /></span>
        </div>
      </Frame>
      <Frame on={step === 2}>
        <div className="demo-columns">
          {["Phụ đề (.srt)", "Bản ghi (.txt)", "Biên bản"].map((label, i) => (
            <Enter key={label} on={step === 2} d={0.2 + i * 0.25} className="demo-card"><Download size={12} /> {label}</Enter>
          ))}
        </div>
        <Enter on={step === 2} d={1.0} className="demo-card">
          <span className="demo-muted">So when we started the company…</span>
          <br />
          Hồi chúng tôi mới thành lập công ty…
        </Enter>
      </Frame>
    </>
  );
}

function BrowserScene({ step }: { step: number }) {
  return (
    <Frame on={step >= 0}>
      <div className="demo-toolbar">
        <span className="demo-dots"><i /><i /><i /></span>
        <span className="demo-address">{step === 0 ? "chromewebstore.google.com" : "youtube.com/watch?v=q9Lr2x"}</span>
        <Enter on={step >= 0} d={step === 0 ? 1.8 : 0} className="demo-badge">Q</Enter>
      </div>
      {step === 0 && (
        <div className="demo-page centred">
          <div className="demo-card demo-row">
            <span className="demo-badge large">Q</span>
            <span><b>Quorvane Companion</b><br /><small>Dịch và lồng tiếng video</small></span>
            <Press on d={1.3}><span className="demo-pill chrome">Thêm vào Chrome</span></Press>
          </div>
        </div>
      )}
      {step >= 1 && (
        <div className="demo-page">
          <div className="demo-tab-video"><span className="demo-play" /></div>
          <Enter on={step === 2} d={1.2} className="demo-dubbing">Đang lồng tiếng <Wave bars={4} /></Enter>
          <Enter on={step === 2} d={1.3} className="demo-subtitle">Chúng ta sẽ bắt đầu với phần cơ bản.</Enter>
          <Enter on d={0.9} className="demo-popup">
            <b>Quorvane Companion</b>
            {step === 1 ? (
              <span className="demo-status">
                <span className="waiting"><i style={{ background: "#e5a03c" }} /> Đang chờ app cho phép…</span>
                <span className="connected"><i style={{ background: "#3fb37f" }} /> <Check size={11} /> Đã kết nối</span>
              </span>
            ) : (
              <Press on d={0.8}><Pill primary>Dịch video này</Pill></Press>
            )}
          </Enter>
          {step === 1 && (
            <Enter on d={1.4} className="demo-prompt">
              <b>Quorvane</b>
              <span>Cho phép tiện ích kết nối?</span>
              <Press on d={2.2}><Pill primary>Cho phép</Pill></Press>
            </Enter>
          )}
        </div>
      )}
    </Frame>
  );
}

export const SCENES: Record<SceneKey, (p: { step: number }) => ReactNode> = {
  meeting: MeetingScene,
  translate: TranslateScene,
  ask: AskScene,
  island: IslandScene,
  file: FileScene,
  browser: BrowserScene,
};
