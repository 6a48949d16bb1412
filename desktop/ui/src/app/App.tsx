import { useEffect, useRef } from 'react';
import { apiFetch } from '../api/apiFetch';
import { isInsideShell } from '../bridge/native';
import { removeAccountDeletedKeys } from '../lib/storage';
import { useStore } from '../lib/useStore';
import { auth, SESSION_EXPIRED } from '../auth/authStore';
import { authProvider } from '../auth/authClient';
import { CheckEmailScreen } from '../auth/CheckEmailScreen';
import { SetNewPasswordScreen } from '../auth/SetNewPasswordScreen';
import { SignInScreen } from '../auth/SignInScreen';
import { CreateVoiceDialog } from '../session/CreateVoiceDialog';
import { MainTabErrorAlert } from '../session/MainTabErrorAlert';
import { isBlockedState, MICROPHONE_BLOCKED, readMicrophonePermissionState } from '../session/microphonePermission';
import { SessionScreen } from '../session/SessionScreen';
import { sessionActions } from '../session/sessionActions';
import { saveSettings } from '../settings/saveSettings';
import { AccountScreen } from '../account/AccountScreen';
import { isAccountVerified } from '../session/personalVoice';
import { markOnboardingCompleted, shouldOpenOnboarding } from '../setup/onboarding';
import { OnboardingDialog } from '../setup/OnboardingDialog';
import { PrepareCallMicrophoneDialog } from '../setup/PrepareCallMicrophoneDialog';
import { UsageGuide } from '../setup/UsageGuide';
import { VirtualMicrophoneCard } from '../setup/VirtualMicrophoneCard';
import { virtualMicrophone } from '../setup/virtualMicrophone';
import { updateCheck } from '../update/updateCheck';
import { UpdateRequiredScreen } from '../update/UpdateRequiredScreen';
import { appStateStore } from '../state/appStateStore';
import { openDialogs } from '../ui/openDialogs';
import { Toaster } from '../ui/Toaster';
import { dismissToast, TOAST_IDS } from '../ui/toasts';
import { BackendStartFor, BackendStartScreen } from './BackendStartScreen';
import { backendGate, ensureBackendReady } from '../backend/backendGate';
import { listenForExternalActions } from '../flow/externalActions';
import { LoadFailureScreen } from './LoadFailureScreen';
import { MainTab } from './MainTab';
import { changeTab } from '../flow/navigation';
import { selectScreen } from '../flow/selectScreen';
import { SignedInLayout } from './SignedInLayout';
import { CLOSED_DIALOGS, setDialogs, uiStore } from '../state/uiState';
import { TranscriptExport } from '../session/TranscriptExport';
import { sessionSeenStore } from '../session/transcriptExport';
import { fitWindowToContent, WINDOW_FIT_ROOT_ATTR } from '../bridge/windowFit';

const VIRTUAL_MICROPHONE_CHECK_DELAY_MS = 250;
const TOKEN_ANNOUNCE_DELAY_MS = 500;
const WINDOW_FIT_REPEAT_MS = 200;

function isSessionPreview(previewState: string | undefined): boolean {
  return previewState === 'testing' || previewState === 'broadcasting';
}

async function readStartupMicrophonePermission(): Promise<void> {
  if (!isInsideShell()) return;
  const state = await readMicrophonePermissionState();
  if (state === 'authorized') {
    uiStore.set({ microphonePermissionBlocked: false, microphonePermissionMessage: null });
  } else if (isBlockedState(state)) {
    uiStore.set({ microphonePermissionBlocked: true, microphonePermissionMessage: MICROPHONE_BLOCKED });
  }
}

async function refreshAfterLoadFailure(): Promise<void> {
  if (await ensureBackendReady()) await appStateStore.refreshAppState(true).catch(() => undefined);
}

export function App() {
  const ui = useStore(uiStore);
  const authState = useStore(auth.store);
  const app = useStore(appStateStore);
  const userId = authState.session?.user?.id ?? null;
  const signedIn = !!authState.session;

  useEffect(() => {
    void updateCheck.start();
    const stopWatching = backendGate.watch();
    void readStartupMicrophonePermission();
    const stopListening = listenForExternalActions();
    auth.restoreSession();
    return () => {
      stopWatching();
      stopListening();
      auth.dispose();
    };
  }, []);

  useEffect(() => {
    if (!ui.backendReady) return undefined;
    const timer = setTimeout(() => void virtualMicrophone.check(), VIRTUAL_MICROPHONE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [ui.backendReady]);

  const appEnabled = ui.backendReady && signedIn && !authState.passwordRecovery && !authState.authLoading;
  useEffect(() => {
    appStateStore.setEnabled(appEnabled);
    if (!appEnabled) return undefined;
    // Lets the backend see the current bearer token before the state is read again.
    const timer = setTimeout(() => {
      apiFetch('/api/health')
        .catch(() => undefined)
        .then(() => appStateStore.refreshAppState(true))
        .catch(() => undefined);
    }, TOKEN_ANNOUNCE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [appEnabled]);

  const previousUser = useRef<string | null>(null);
  useEffect(() => {
    if (!userId) {
      // Signed out: an onboarding left open belongs to the user who left.
      if (uiStore.get().dialogs.onboarding) setDialogs({ onboarding: false, onboardingStep: 0 });
      return;
    }
    if (userId === previousUser.current) return;
    const changed = previousUser.current !== null;
    previousUser.current = userId;
    if (!changed) return;
    dismissToast(TOAST_IDS.externalAction);
    removeAccountDeletedKeys();
    uiStore.set({ lastStartError: null, sessionStopping: false, dialogs: CLOSED_DIALOGS });
  }, [userId]);

  const previewState = app.appState?.previewState;
  const previousPreview = useRef(previewState);
  useEffect(() => {
    const wasSession = isSessionPreview(previousPreview.current);
    previousPreview.current = previewState;
    if (wasSession && !isSessionPreview(previewState)) {
      appStateStore.refreshAppState(true).catch(() => undefined);
    }
  }, [previewState]);

  const appState = app.appState;
  const openDialogCount = useStore(openDialogs).count;
  const onboardingWanted = shouldOpenOnboarding({
    userId,
    appStateLoaded: !!appState,
    loggedIn: appState?.userStatus?.isLoggedIn === true,
    accountVerified: isAccountVerified(appState),
    activeTab: ui.activeTab,
    sessionRunning: !!appState?.sessionStatus?.running || isSessionPreview(appState?.previewState),
    sessionStarting: ui.sessionStarting,
    dialogs: ui.dialogs,
    otherDialogsOpen: openDialogCount,
  });
  useEffect(() => {
    if (onboardingWanted) setDialogs({ onboarding: true, onboardingStep: 0 });
  }, [onboardingWanted]);

  const screen = selectScreen({
    requiredUpdate: ui.requiredUpdate !== null,
    backendReady: ui.backendReady,
    authLoading: authState.authLoading,
    passwordRecovery: authState.passwordRecovery,
    signedIn,
    emailSent: authState.emailSent,
    app,
  });

  useEffect(() => {
    if (screen === 'expired-session') auth.signOutLocallyWithMessage(SESSION_EXPIRED);
  }, [screen]);

  const fitting =
    isInsideShell() &&
    (authState.passwordRecovery || authState.emailSent || (!authState.authLoading && !signedIn));
  useEffect(() => {
    if (!fitting) return undefined;
    void fitWindowToContent();
    const timer = setTimeout(() => void fitWindowToContent(), WINDOW_FIT_REPEAT_MS);
    return () => clearTimeout(timer);
  }, [
    fitting,
    ui.activeTab,
    authState.authMessage,
    ui.backendError,
    app.loading,
    signedIn,
    authState.emailSent,
    authState.passwordRecovery,
    screen,
  ]);

  return (
    <div className="app-root" {...{ [WINDOW_FIT_ROOT_ATTR]: '' }}>
      <Screen screen={screen} />
      <OnboardingDialog
        open={ui.dialogs.onboarding}
        step={ui.dialogs.onboardingStep}
        onStep={(step) => setDialogs({ onboardingStep: step })}
        onFinish={() => {
          if (userId) markOnboardingCompleted(userId);
          setDialogs({ onboarding: false, onboardingStep: 0 });
        }}
      />
      <CreateVoiceDialog
        open={ui.dialogs.createVoice}
        onOpenChange={(open) => setDialogs({ createVoice: open })}
        onCreate={() => {
          setDialogs({ createVoice: false });
          changeTab('main');
          uiStore.set((state) => ({ personalVoiceOpener: state.personalVoiceOpener + 1 }));
        }}
      />
      <PrepareCallMicrophoneDialog
        open={ui.dialogs.prepareCall}
        onOpenChange={(open) => setDialogs({ prepareCall: open })}
        starting={ui.sessionStarting !== null}
        userId={userId}
        onConfirm={() => {
          setDialogs({ prepareCall: false });
          void sessionActions.startBroadcast();
        }}
      />
      <Toaster />
    </div>
  );
}

function Screen({ screen }: { screen: ReturnType<typeof selectScreen> }) {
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
      return <BackendStartFor backendError={ui.backendError} onRetry={() => void ensureBackendReady()} />;
    case 'auth-loading':
      return (
        <main className="center-screen">
          <p className="secondary-text">Loading auth…</p>
        </main>
      );
    case 'password-recovery':
      return <SetNewPasswordScreen auth={auth} />;
    case 'expired-session':
      return null;
    case 'app-loading':
      return <BackendStartScreen message="Loading Tolkaris…" />;
    case 'load-failed':
      return <LoadFailureScreen message={app.error} onRefresh={() => void refreshAfterLoadFailure()} />;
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
    <SignedInLayout activeTab={ui.activeTab} onTab={changeTab}>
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
          <UsageGuide onBack={() => changeTab('main')} />
        </>
      ) : null}
      {ui.activeTab === 'account' ? (
        <>
          {setupCard}
          <AccountScreen
            userStatus={appState.userStatus}
            provider={authProvider(authState.session)}
            onBack={() => changeTab('main')}
            onSignOut={() => void auth.signOut()}
            deleteDialogOpen={ui.dialogs.deleteAccount}
            onDeleteDialogOpen={(open) => setDialogs({ deleteAccount: open })}
            onAccountDeleted={(message) => {
              setDialogs({ deleteAccount: false });
              auth.handleAccountDeleted(message);
            }}
          />
        </>
      ) : null}
    </SignedInLayout>
  );
}
