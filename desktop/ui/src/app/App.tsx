import { useEffect } from 'react';
import { useStore } from '../lib/useStore';
import { auth } from '../auth/authStore';
import { authProvider } from '../auth/authClient';
import { CheckEmailScreen } from '../auth/CheckEmailScreen';
import { SetNewPasswordScreen } from '../auth/SetNewPasswordScreen';
import { SignInScreen } from '../auth/SignInScreen';
import { WINDOW_FIT_ROOT_ATTR } from '../bridge/windowFit';
import type { ScreenKind } from '../flow/selectScreen';
import { appFlow } from '../flow/wiring';
import { CreateVoiceDialog } from '../session/CreateVoiceDialog';
import { MainTabErrorAlert } from '../session/MainTabErrorAlert';
import { SessionScreen } from '../session/SessionScreen';
import { sessionActions } from '../session/sessionActions';
import { TranscriptExport } from '../session/TranscriptExport';
import { sessionSeenStore } from '../session/transcriptExport';
import { saveSettings } from '../settings/saveSettings';
import { AccountScreen } from '../account/AccountScreen';
import { OnboardingDialog } from '../setup/OnboardingDialog';
import { PrepareCallMicrophoneDialog } from '../setup/PrepareCallMicrophoneDialog';
import { UsageGuide } from '../setup/UsageGuide';
import { VirtualMicrophoneCard } from '../setup/VirtualMicrophoneCard';
import { virtualMicrophone } from '../setup/virtualMicrophone';
import { appStateStore } from '../state/appStateStore';
import { uiStore } from '../state/uiState';
import { updateCheck } from '../update/updateCheck';
import { UpdateRequiredScreen } from '../update/UpdateRequiredScreen';
import { Toaster } from '../ui/Toaster';
import { BackendStartFor, BackendStartScreen } from './BackendStartScreen';
import { LoadFailureScreen } from './LoadFailureScreen';
import { MainTab } from './MainTab';
import { SignedInLayout } from './SignedInLayout';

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

function Screen({ screen }: { screen: ScreenKind }) {
  const ui = useStore(uiStore);
  const app = useStore(appStateStore);
  const authState = useStore(auth.store);
  const appState = app.appState;

  switch (screen) {
    case 'update-required':
      return ui.requiredUpdate ? (
        <UpdateRequiredScreen policy={ui.requiredUpdate} nativeUpdate={updateCheck.nativeUpdate()} />
      ) : null;
    case 'backend-start':
      return <BackendStartFor backendError={ui.backendError} onRetry={appFlow.retryBackend} />;
    case 'auth-loading':
      return (
        <main className="center-screen">
          <p className="secondary-text">Loading auth…</p>
        </main>
      );
    case 'password-recovery':
      return <SetNewPasswordScreen key={authState.recoveryRound} auth={auth} />;
    case 'expired-session':
      return null;
    case 'app-loading':
      return <BackendStartScreen message="Loading Tolkaris…" />;
    case 'load-failed':
      return <LoadFailureScreen message={app.error} onRefresh={() => void appFlow.refreshAfterLoadFailure()} />;
    case 'session':
      return appState ? (
        <SessionScreen
          appState={appState}
          stopping={ui.sessionStopping}
          onFinish={() => void sessionActions.stop()}
          onTargetLanguage={(value) => void saveSettings({ toLanguage: value })}
        />
      ) : null;
    case 'signed-in':
      return appState ? <SignedInContent /> : null;
    case 'email-sent':
      return <CheckEmailScreen auth={auth} />;
    case 'sign-in':
      return authState.session ? null : <SignInScreen auth={auth} />;
  }
}

function SignedInContent() {
  const ui = useStore(uiStore);
  const app = useStore(appStateStore);
  const authState = useStore(auth.store);
  const sessionSeen = useStore(sessionSeenStore);
  const appState = app.appState;
  if (!appState) return null;
  const sessionRunning = !!appState.sessionStatus?.running;
  const setupCard = !sessionRunning ? (
    <VirtualMicrophoneCard
      installed={ui.virtualMicrophoneInstalled}
      message={ui.virtualMicrophoneInstallMessage}
      installing={ui.virtualMicrophoneInstallLoading}
      onInstall={() => void virtualMicrophone.install()}
      onRefresh={() => void virtualMicrophone.refresh().catch(() => undefined)}
    />
  ) : null;
  return (
    <SignedInLayout activeTab={ui.activeTab} onTab={appFlow.changeTab}>
      {ui.activeTab === 'main' ? (
        <>
          <MainTabErrorAlert lastStartError={ui.lastStartError} sessionError={appState.sessionStatus?.error} />
          {setupCard}
          <MainTab appState={appState} ui={ui} />
          {sessionSeen && !sessionRunning ? <TranscriptExport /> : null}
        </>
      ) : null}
      {ui.activeTab === 'guide' ? (
        <>
          {setupCard}
          <UsageGuide onBack={() => appFlow.changeTab('main')} />
        </>
      ) : null}
      {ui.activeTab === 'account' ? (
        <>
          {setupCard}
          <AccountScreen
            userStatus={appState.userStatus}
            provider={authProvider(authState.session)}
            onBack={() => appFlow.changeTab('main')}
            onSignOut={appFlow.logOut}
            deleteDialogOpen={ui.dialogs.deleteAccount}
            onDeleteDialogOpen={(open) => appFlow.setDialogs({ deleteAccount: open })}
            onAccountDeleted={appFlow.accountDeleted}
          />
        </>
      ) : null}
    </SignedInLayout>
  );
}
