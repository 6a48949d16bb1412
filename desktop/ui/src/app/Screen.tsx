import { auth } from '../auth/authStore';
import { CheckEmailScreen } from '../auth/CheckEmailScreen';
import { SetNewPasswordScreen } from '../auth/SetNewPasswordScreen';
import { SignInScreen } from '../auth/SignInScreen';
import type { ScreenKind } from '../flow/selectScreen';
import { appFlow } from '../flow/wiring';
import { useStore } from '../lib/useStore';
import { SessionScreen } from '../session/SessionScreen';
import { sessionActions } from '../session/sessionActions';
import { saveSettings } from '../settings/saveSettings';
import { appStateStore } from '../state/appStateStore';
import { uiStore } from '../state/uiState';
import { updateCheck } from '../update/updateCheck';
import { UpdateRequiredScreen } from '../update/UpdateRequiredScreen';
import { BackendStartFor, BackendStartScreen } from './BackendStartScreen';
import { LoadFailureScreen } from './LoadFailureScreen';
import { SignedInContent } from './SignedInContent';

// The one screen the flow chose, with what it shows.
export function Screen({ screen }: { screen: ScreenKind }) {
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
