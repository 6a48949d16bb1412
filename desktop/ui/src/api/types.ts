export type PreviewState = 'quick_expanded' | 'testing' | 'broadcasting';
export type SessionMode = 'testing' | 'broadcasting';

export interface TranslationSettings {
  fromLanguage: string;
  toLanguage: string;
  latencyMode: string;
  voiceMode?: string;
  voice?: string;
  inputDeviceId?: number | null;
  outputDeviceId?: number | null;
  /** A Broadcast also plays on the Listen output. */
  monitorWhileBroadcasting?: boolean;
  /** The level of that monitor, 0 to 1; the broadcast itself is never scaled. */
  monitorVolume?: number;
  [key: string]: unknown;
}

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SettingsOptions {
  sourceLanguages?: SelectOption[];
  languages?: SelectOption[];
}

export interface CustomVoiceState {
  available?: boolean;
  enabled?: boolean;
  can_use?: boolean;
  status?: string | null;
  ui_state?: string | null;
  uiState?: string | null;
  block_reason?: string | null;
  [key: string]: unknown;
}

export interface UserStatus {
  isLoggedIn?: boolean;
  email?: string | null;
  status_verified?: boolean;
  error?: string | null;
  custom_voice?: CustomVoiceState | null;
  [key: string]: unknown;
}

export interface SessionStatus {
  running: boolean;
  ready: boolean;
  mode: SessionMode | string | null;
  error: string | null;
  warning: string | null;
  /** True while the backend re-establishes a dropped recognition connection. */
  reconnecting?: boolean;
  /** While running: how far the spoken translation is behind the speaker, in milliseconds. */
  behindMs?: number;
  /** While running: how fast the translation plays (1 normal, above 1 while catching up). */
  playbackRate?: number;
  /** While a Broadcast runs with its monitor playing on the Listen output. */
  monitoring?: boolean;
  /** While a Broadcast runs: the monitor had trouble (the broadcast itself goes on). */
  monitorWarning?: string;
}

export interface TranslationLogEntry {
  id: string;
  type: 'spoken' | 'translated' | string;
  timestamp: string;
  text: string;
  /** Translated entries: from the end of the last spoken word to the first sample of the speech. */
  latencyMs?: number;
}

export interface AudioDevices {
  virtualAudioInstalled?: boolean;
  [key: string]: unknown;
}

export interface AppState {
  screen?: string;
  previewState: PreviewState | string;
  settings: TranslationSettings;
  settingsOptions?: SettingsOptions;
  audioDevices?: AudioDevices;
  onboarding?: Record<string, unknown>;
  userStatus?: UserStatus;
  user?: { email?: string | null } | null;
  customVoice?: CustomVoiceState | null;
  sessionStatus: SessionStatus;
  translationLog: TranslationLogEntry[];
  runtime?: Record<string, unknown>;
}

export interface LiveState {
  sessionStatus: SessionStatus;
  translationLog: TranslationLogEntry[];
}

export const IDLE_SESSION_STATUS: SessionStatus = {
  running: false,
  ready: false,
  mode: null,
  error: null,
  warning: null,
};
