import { apiFetch } from '../api/apiFetch';
import { auth } from '../auth/authStore';
import { backendGate, ensureBackendReady } from '../backend/backendGate';
import { isInsideShell } from '../bridge/native';
import { fitWindowToContent } from '../bridge/windowFit';
import { removeAccountDeletedKeys } from '../lib/storage';
import { isBlockedState, MICROPHONE_BLOCKED, readMicrophonePermissionState } from '../session/microphonePermission';
import { sessionActions } from '../session/sessionActions';
import { isOnboardingCompleted, markOnboardingCompleted } from '../setup/onboarding';
import { virtualMicrophone } from '../setup/virtualMicrophone';
import { appStateStore } from '../state/appStateStore';
import { uiStore } from '../state/uiState';
import { openDialogs } from '../ui/openDialogs';
import { dismissToast, TOAST_IDS } from '../ui/toasts';
import { updateCheck } from '../update/updateCheck';
import { createAppFlow, type MicrophoneAccess } from './appFlow';
import { listenForExternalActions } from './externalActions';
import { changeTab } from './navigation';

async function readMicrophoneAccess(): Promise<MicrophoneAccess> {
  const state = await readMicrophonePermissionState();
  if (state === 'authorized') return 'granted';
  return isBlockedState(state) ? 'blocked' : 'unknown';
}

// The flow of the running interface, over its real stores and services.
export const appFlow = createAppFlow({
  ui: uiStore,
  auth,
  appState: appStateStore,
  openDialogs,
  backend: {
    watch: () => backendGate.watch(),
    ensureReady: ensureBackendReady,
    announceToken: () => apiFetch('/api/health'),
  },
  startUpdateCheck: () => updateCheck.start(),
  checkVirtualMicrophone: () => virtualMicrophone.check(),
  startBroadcast: () => sessionActions.startBroadcast(),
  changeTab,
  insideShell: isInsideShell,
  readMicrophoneAccess,
  microphoneBlockedMessage: MICROPHONE_BLOCKED,
  listenForExternalActions,
  fitWindow: fitWindowToContent,
  onboarding: { isCompleted: isOnboardingCompleted, markCompleted: markOnboardingCompleted },
  dismissExternalActionToast: () => dismissToast(TOAST_IDS.externalAction),
  removeAccountDeletedKeys,
});
