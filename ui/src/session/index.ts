// The recording session: its controller, its members as the pages read them, and the pages and
// controls built on them.
export * from "./session-model";
export { createSessionController, type NoteSide, type SessionController, type SessionDeps } from "./controller";
export { audioIssueText } from "./worker-message";
export { sessionMembers } from "./members";
export { translationForEntry, translationIndex, type TranslationIndex } from "./translation-for-entry";
export { default as HomePage } from "./HomePage";
export { default as FeatureTour } from "./FeatureTour";
export { default as LiveSummaryText } from "./LiveSummaryText";
export { default as TranscriptList } from "./TranscriptList";
export {
  AUDIO_SOURCE_CHOICES,
  AudioSourceControls,
  createMeetingGuard,
  GuardNotice,
  LANGUAGE_CHOICES,
  languageLabel,
  MicGateSettings,
  MicrophoneSilentNotice,
  PauseButton,
  sendExcludedAppsAtLoad,
  sendMicGate,
  SessionSettings,
  setMicGate,
  SourceLevel,
  sourceLabel,
  SystemAudioNotice,
  TranslateSwitch,
  useMeetingGuard,
  useMicGate,
  Waveform,
} from "./controls";
