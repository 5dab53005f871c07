import { Volume2, VolumeX } from "lucide-react";
import { useEffect, useState } from "react";
import { demoSoundOn, onDemoSound, playDemoSound, setDemoSound } from "./demo-sound";
import { CURSOR_PATHS, CURSOR_REST, POPS, STEP_MS, type CursorPoint, type SceneKey } from "./scene-data";
import { SCENES } from "./scenes";

function DemoCursor({ step, path }: { step: number; path: CursorPoint[] }) {
  const point = step < 0 ? CURSOR_REST : (path[step] ?? CURSOR_REST);
  const click = step >= 0 ? point.click : undefined;
  return (
    <span className="demo-cursor" style={{ left: `${point.left}%`, top: `${point.top}%` }}>
      <svg width="14" height="18" viewBox="0 0 14 18" aria-hidden="true">
        <path d="M1 1 L1 15 L4.6 11.6 L7.2 17 L9.6 15.9 L7.1 10.7 L12 10.7 Z" fill="#fff" stroke="#111" strokeWidth="1.2" strokeLinejoin="round" />
      </svg>
      {click !== undefined && <span key={step} className="demo-ripple" style={{ animationDelay: `${click}s` }} />}
    </span>
  );
}

export default function DemoPlayer({ scene, steps }: { scene: SceneKey; steps: string[] }) {
  const [step, setStep] = useState(-1);
  const [pass, setPass] = useState(0);
  const [jump, setJump] = useState(0); // restarts the step timer on a press in the list
  const [sound, setSound] = useState(demoSoundOn);

  useEffect(() => onDemoSound(setSound), []);

  // Two display frames in the blank state, so every element first draws off and then enters.
  useEffect(() => {
    if (step >= 0) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setStep(0));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [step, pass]);

  useEffect(() => {
    if (step < 0) return;
    const timers: ReturnType<typeof setTimeout>[] = [];
    for (const at of POPS[scene][step] ?? []) timers.push(setTimeout(() => playDemoSound("pop"), at * 1000));
    const click = CURSOR_PATHS[scene][step]?.click;
    if (click !== undefined) timers.push(setTimeout(() => playDemoSound("click"), click * 1000));
    timers.push(
      setTimeout(() => {
        if (step + 1 < steps.length) setStep(step + 1);
        else {
          setPass((p) => p + 1);
          setStep(-1);
        }
      }, STEP_MS),
    );
    return () => timers.forEach(clearTimeout);
  }, [scene, step, steps.length, jump]);

  const Scene = SCENES[scene];
  const soundLabel = sound ? "Tắt âm thanh" : "Bật âm thanh";
  return (
    <div className="demo-player">
      <div className="demo-stage-wrap">
        <div className={`demo-stage scene-${scene}`} aria-hidden="true">
          <Scene key={pass} step={step} />
          <DemoCursor step={step} path={CURSOR_PATHS[scene]} />
        </div>
        <button
          type="button"
          className="demo-sound"
          aria-label={soundLabel}
          title={soundLabel}
          aria-pressed={sound}
          onClick={() => setDemoSound(!sound)}
        >
          {sound ? <Volume2 size={13} /> : <VolumeX size={13} />}
        </button>
      </div>
      <ol className="demo-steps">
        {steps.map((text, i) => (
          <li key={i} className={i === step ? "current" : undefined}>
            <button
              type="button"
              onClick={() => {
                setStep(i);
                setJump((j) => j + 1);
              }}
            >
              <span className="demo-step-number">{i + 1}</span>
              <span>{text}</span>
            </button>
            {i === step && <span key={`${pass}-${jump}`} className="demo-progress" />}
          </li>
        ))}
      </ol>
    </div>
  );
}
