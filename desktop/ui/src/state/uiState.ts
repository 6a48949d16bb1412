import { Store } from '../lib/store';
import type { SessionPreview } from './sessionPreview';

export type Tab = 'main' | 'guide' | 'account';
export type SessionStarting = SessionPreview | null;

export interface UpdatePolicy {
  version: string;
  notes: string;
  pubDate: string | null;
  downloadUrl: string;
  policy: {
    severity: 'required' | 'recommended' | 'optional';
    required: boolean;
    title: string;
    message: string;
    minSupportedVersion: string | null;
  };
}

export interface DialogState {
  onboarding: boolean;
  onboardingStep: number;
  createVoice: boolean;
  prepareCall: boolean;
  deleteAccount: boolean;
}

export interface UiState {
  requiredUpdate: UpdatePolicy | null;
  backendReady: boolean;
  backendError: string | null;
  activeTab: Tab;
  sessionStarting: SessionStarting;
  sessionStopping: boolean;
  lastStartError: string | null;
  microphonePermissionBlocked: boolean;
  microphonePermissionMessage: string | null;
  virtualMicrophoneInstalled: boolean | null;
  virtualMicrophoneInstallLoading: boolean;
  virtualMicrophoneInstallMessage: string | null;
  dialogs: DialogState;
  // Increased to ask the personal-voice panel to open its creator.
  personalVoiceOpener: number;
}

export const CLOSED_DIALOGS: DialogState = {
  onboarding: false,
  onboardingStep: 0,
  createVoice: false,
  prepareCall: false,
  deleteAccount: false,
};

export function initialUiState(): UiState {
  return {
    requiredUpdate: null,
    backendReady: false,
    backendError: null,
    activeTab: 'main',
    sessionStarting: null,
    sessionStopping: false,
    lastStartError: null,
    microphonePermissionBlocked: false,
    microphonePermissionMessage: null,
    virtualMicrophoneInstalled: null,
    virtualMicrophoneInstallLoading: false,
    virtualMicrophoneInstallMessage: null,
    dialogs: CLOSED_DIALOGS,
    personalVoiceOpener: 0,
  };
}

export const uiStore = new Store<UiState>(initialUiState());

export function setDialogs(patch: Partial<DialogState>): void {
  uiStore.set((state) => ({ dialogs: { ...state.dialogs, ...patch } }));
}
