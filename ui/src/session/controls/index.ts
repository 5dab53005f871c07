// The session controls shared by the meeting page, the live interpreter page and the settings page.
export { AudioSourceControls, microphoneHint } from "./AudioSourceControls";
export { AUDIO_SOURCE_CHOICES, LANGUAGE_CHOICES, languageLabel, sourceLabel, type Choice } from "./choices";
export {
  EXCLUDED_APPS_EVENT,
  EXCLUDED_APPS_KEY,
  readExcludedApps,
  saveExcludedApps,
  sendExcludedAppsAtLoad,
  useAudioApps,
  useExcludedApps,
  type AudioApps,
} from "./excluded-apps";
export { GateMeter, SourceLevel, Waveform } from "./levels";
export {
  createMeetingGuard,
  useMeetingGuard,
  type GuardInputs,
  type GuardTimers,
  type MeetingGuardCore,
  type MeetingGuardOptions,
  type MeetingGuardProps,
  type PauseReason,
} from "./meeting-guard";
export {
  GATE_ON_DB,
  levelDb,
  meterPosition,
  MIC_GATE_KEY,
  micGate,
  presetFor,
  readStoredGate,
  ROOM_PRESETS,
  sendMicGate,
  setMicGate,
  useMicGate,
  type RoomPreset,
} from "./mic-gate";
export { GuardNotice, MicrophoneSilentNotice, SystemAudioNotice } from "./notices";
export { PauseButton } from "./PauseButton";
export { popoverPlacement } from "./popover";
export { MicGateSettings, SessionSettings } from "./SessionSettings";
export { TranslateSwitch } from "./TranslateSwitch";
