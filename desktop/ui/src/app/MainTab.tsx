import type { AppState } from '../api/types';
import { isPersonalVoiceReady, personalVoiceRecord } from '../session/personalVoice';
import { MicrophoneAlert } from '../session/MicrophoneAlert';
import { StartButtons } from '../session/StartButtons';
import { sessionActions } from '../session/sessionActions';
import { saveSettings } from '../settings/saveSettings';
import { TranslationSettingsSection } from '../settings/TranslationSettingsSection';
import { ListenBroadcastTip } from '../setup/ListenBroadcastTip';
import { appStateStore } from '../state/appStateStore';
import type { UiState } from './uiState';

export interface MainTabProps {
  appState: AppState;
  ui: UiState;
}

export function MainTab({ appState, ui }: MainTabProps) {
  const sessionRunning = !!appState.sessionStatus?.running;
  return (
    <>
      {!sessionRunning && ui.microphonePermissionBlocked ? (
        <MicrophoneAlert
          message={ui.microphonePermissionMessage}
          onOpenSettings={() => void sessionActions.requestMicrophonePermission()}
        />
      ) : null}
      {!sessionRunning ? <ListenBroadcastTip /> : null}
      <TranslationSettingsSection
        appState={appState}
        inactive={sessionRunning || ui.sessionStarting !== null}
        onSave={(patch) => void saveSettings(patch)}
        refreshAppState={() => appStateStore.refreshAppState(true)}
        openCreatorSignal={ui.personalVoiceOpener}
      />
      <StartButtons
        sessionStarting={ui.sessionStarting}
        microphoneBlocked={ui.microphonePermissionBlocked}
        voiceReady={isPersonalVoiceReady(personalVoiceRecord(appState))}
        virtualMicrophoneInstalled={ui.virtualMicrophoneInstalled}
        onListen={() => void sessionActions.startTest()}
        onBroadcast={() => void sessionActions.pressBroadcast()}
      />
    </>
  );
}
