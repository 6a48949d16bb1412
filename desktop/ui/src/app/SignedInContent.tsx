import { AccountScreen } from '../account/AccountScreen';
import { authProvider } from '../auth/authClient';
import { auth } from '../auth/authStore';
import { appFlow } from '../flow/wiring';
import { useStore } from '../lib/useStore';
import { MainTabErrorAlert } from '../session/MainTabErrorAlert';
import { TranscriptExport } from '../session/TranscriptExport';
import { sessionSeenStore } from '../session/transcriptExport';
import { UsageGuide } from '../setup/UsageGuide';
import { VirtualMicrophoneCard } from '../setup/VirtualMicrophoneCard';
import { virtualMicrophone } from '../setup/virtualMicrophone';
import { appStateStore } from '../state/appStateStore';
import { uiStore } from '../state/uiState';
import { MainTab } from './MainTab';
import { SignedInLayout } from './SignedInLayout';

// The signed-in tabs: main, usage guide and account.
export function SignedInContent() {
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
