import type { SessionPageModel } from "../session-model";

/** The model's switch for translating foreign speech into Vietnamese. */
export function TranslateSwitch({ model, disabled }: { model: SessionPageModel; disabled?: boolean }) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="translate-switch"
      aria-label="Dịch tiếng nước ngoài sang tiếng Việt"
      checked={model.translateForeign}
      disabled={disabled}
      onChange={(e) => model.setTranslateForeign(e.target.checked)}
    />
  );
}
