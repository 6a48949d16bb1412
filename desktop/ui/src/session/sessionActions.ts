import { isInsideShell, native } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import { readStorage, STORAGE_KEYS } from '../lib/storage';
import type { Store } from '../lib/store';
import { ensureBackendReady } from '../backend/backendGate';
import { setDialogs, uiStore, type UiState } from '../state/uiState';
import { auth } from '../auth/authStore';
import { appStateStore, type AppStateStore } from '../state/appStateStore';
import { showErrorToast, showSuccessToast } from '../ui/toasts';
import { mapSessionError, saysPersonalVoiceNeeded } from './errorMapping';
import {
  ensureMicrophonePermission,
  isBlockedState,
  MICROPHONE_BLOCKED,
  MICROPHONE_SETTINGS_PATH,
  readMicrophonePermissionState,
} from './microphonePermission';
import { isAccountVerified, isPersonalVoiceReady, personalVoiceRecord } from './personalVoice';

type Mode = 'testing' | 'broadcasting';

export interface SessionActionDeps {
  ui: Store<UiState>;
  appState: AppStateStore;
  ensureBackendReady: () => Promise<boolean>;
  ensureMicrophonePermission: () => Promise<void>;
  userId: () => string | null;
}

const MODE_TEXT: Record<Mode, { fallback: string; unverifiedVoiceTitle: string }> = {
  testing: { fallback: 'Test could not be started', unverifiedVoiceTitle: 'Test did not start' },
  broadcasting: { fallback: 'Broadcast could not be started', unverifiedVoiceTitle: 'Broadcast did not start' },
};

export function createSessionActions(deps: SessionActionDeps) {
  const { ui, appState } = deps;

  const voiceReady = () => isPersonalVoiceReady(personalVoiceRecord(appState.appState));

  // Returns false when the start must end quietly because the create-voice dialog was opened.
  async function personalVoicePrecheck(): Promise<boolean> {
    if (!isAccountVerified(appState.appState) || voiceReady()) return true;
    try {
      await appState.refreshAppState(true);
    } catch {
      /* judged on what the store holds */
    }
    if (voiceReady()) return true;
    setDialogs({ createVoice: true });
    return false;
  }

  async function start(mode: Mode): Promise<void> {
    if (ui.get().microphonePermissionBlocked) return;
    ui.set({ lastStartError: null, sessionStarting: mode });
    try {
      if (!(await personalVoicePrecheck())) return;
      const backend = ui.get().backendReady ? Promise.resolve(true) : deps.ensureBackendReady();
      const [backendOk] = await Promise.all([backend, deps.ensureMicrophonePermission()]);
      if (!backendOk) throw new Error(ui.get().backendError || 'Backend failed to start');
      ui.set({ microphonePermissionBlocked: false, microphonePermissionMessage: null });
      if (mode === 'testing') await appState.startTest();
      else await appState.startBroadcast();
    } catch (error) {
      handleStartFailure(mode, errorMessage(error) || MODE_TEXT[mode].fallback);
    } finally {
      ui.set({ sessionStarting: null });
    }
  }

  function handleStartFailure(mode: Mode, message: string): void {
    if (message.toLowerCase().includes('microphone')) {
      ui.set({ microphonePermissionBlocked: true, microphonePermissionMessage: message || MICROPHONE_BLOCKED });
      return;
    }
    if (saysPersonalVoiceNeeded(message)) {
      if (voiceReady()) {
        showErrorToast(MODE_TEXT[mode].unverifiedVoiceTitle, 'Personal voice could not be verified. Try again in a moment');
      } else {
        setDialogs({ createVoice: true });
      }
      return;
    }
    ui.set({ lastStartError: message });
    const mapped = mapSessionError(message);
    showErrorToast(mapped.title, mapped.description);
  }

  async function pressBroadcast(): Promise<void> {
    const userId = deps.userId();
    if (userId && readStorage(STORAGE_KEYS.broadcastConfirmHidden(userId)) === 'true') {
      await start('broadcasting');
      return;
    }
    if (!(await personalVoicePrecheck())) return;
    setDialogs({ prepareCall: true });
  }

  async function stop(): Promise<void> {
    if (ui.get().sessionStopping) return;
    ui.set({ lastStartError: null, sessionStarting: null, sessionStopping: true });
    try {
      await appState.stop();
    } finally {
      ui.set({ sessionStopping: false });
    }
  }

  async function requestMicrophonePermission(): Promise<void> {
    ui.set({ lastStartError: null });
    if (isInsideShell()) {
      const state = await readMicrophonePermissionState();
      if (isBlockedState(state)) {
        try {
          await native.openMicrophonePrivacySettings();
        } catch {
          /* the alert keeps telling the user where to go */
        }
        ui.set({
          microphonePermissionBlocked: true,
          microphonePermissionMessage:
            `Enable Tolkaris in ${MICROPHONE_SETTINGS_PATH}, then click this button again`,
        });
        return;
      }
    }
    try {
      await deps.ensureMicrophonePermission();
      ui.set({ microphonePermissionBlocked: false, microphonePermissionMessage: null });
      showSuccessToast('Microphone access is enabled', 'You can start testing or broadcasting now');
    } catch (error) {
      ui.set({ microphonePermissionBlocked: true, microphonePermissionMessage: errorMessage(error) || MICROPHONE_BLOCKED });
    }
  }

  return {
    startTest: () => start('testing'),
    startBroadcast: () => start('broadcasting'),
    pressBroadcast,
    stop,
    requestMicrophonePermission,
  };
}

export const sessionActions = createSessionActions({
  ui: uiStore,
  appState: appStateStore,
  ensureBackendReady,
  ensureMicrophonePermission,
  userId: () => auth.store.get().session?.user?.id ?? null,
});
