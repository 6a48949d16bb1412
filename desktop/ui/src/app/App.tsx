import { useEffect } from 'react';
import { WINDOW_FIT_ROOT_ATTR } from '../bridge/windowFit';
import { appFlow } from '../flow/wiring';
import { useStore } from '../lib/useStore';
import { CreateVoiceDialog } from '../session/CreateVoiceDialog';
import { OnboardingDialog } from '../setup/OnboardingDialog';
import { PrepareCallMicrophoneDialog } from '../setup/PrepareCallMicrophoneDialog';
import { uiStore } from '../state/uiState';
import { Toaster } from '../ui/Toaster';
import { Screen } from './Screen';

export function App() {
  const ui = useStore(uiStore);
  const { screen, userId } = useStore(appFlow.view);

  useEffect(() => appFlow.start(), []);

  return (
    <div className="app-root" {...{ [WINDOW_FIT_ROOT_ATTR]: '' }}>
      <Screen screen={screen} />
      <OnboardingDialog
        open={ui.dialogs.onboarding}
        step={ui.dialogs.onboardingStep}
        onStep={appFlow.setOnboardingStep}
        onFinish={appFlow.finishOnboarding}
      />
      <CreateVoiceDialog
        open={ui.dialogs.createVoice}
        onOpenChange={(open) => appFlow.setDialogs({ createVoice: open })}
        onCreate={appFlow.openVoiceCreator}
      />
      <PrepareCallMicrophoneDialog
        open={ui.dialogs.prepareCall}
        onOpenChange={(open) => appFlow.setDialogs({ prepareCall: open })}
        starting={ui.sessionStarting !== null}
        userId={userId}
        onConfirm={appFlow.confirmPrepareCall}
      />
      <Toaster />
    </div>
  );
}
