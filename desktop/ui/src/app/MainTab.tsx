import type { AppState } from '../api/types';
import { isPersonalVoiceReady, personalVoiceRecord } from '../session/personalVoice';
import { MicrophoneAlert } from '../session/MicrophoneAlert';
import { StartButtons } from '../session/StartButtons';
import { sessionActions } from '../session/sessionActions';
import { shownTargetLanguage, targetLanguageOptions } from '../settings/languageLists';
import { saveSettings } from '../settings/saveSettings';
import { TranslationSettingsSection } from '../settings/TranslationSettingsSection';
import { ListenBroadcastTip } from '../setup/ListenBroadcastTip';
import { appStateStore } from '../state/appStateStore';
import { PersonalVoicePanel } from '../voice/PersonalVoicePanel';
import type { UiState } from '../state/uiState';

export interface MainTabProps {
  appState: AppState;
  ui: UiState;
}

// Stable, so the personal-voice card is not handed a new function on every render.
const refreshAppState = () => appStateStore.refreshAppState(true);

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
        personalVoice={
          <PersonalVoicePanel
            customVoice={appState.customVoice}
            targetLanguage={shownTargetLanguage(appState)}
            languageOptions={targetLanguageOptions(appState)}
            refreshAppState={refreshAppState}
            openCreatorSignal={ui.personalVoiceOpener}
          />
        }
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
