import type { AppStateSnapshot } from '../state/appStateStore';
import { isSessionPreview } from '../state/sessionPreview';

export type ScreenKind =
  | 'update-required'
  | 'backend-start'
  | 'auth-loading'
  | 'password-recovery'
  | 'expired-session'
  | 'app-loading'
  | 'load-failed'
  | 'session'
  | 'signed-in'
  | 'email-sent'
  | 'sign-in';

export interface ScreenInputs {
  requiredUpdate: boolean;
  backendReady: boolean;
  authLoading: boolean;
  passwordRecovery: boolean;
  signedIn: boolean;
  emailSent: boolean;
  app: Pick<AppStateSnapshot, 'enabled' | 'appState' | 'loading' | 'error'>;
}

// First match wins; the order is what decides which screen the user sees.
export function selectScreen(input: ScreenInputs): ScreenKind {
  if (input.requiredUpdate) return 'update-required';
  if (!input.backendReady) return 'backend-start';
  if (input.authLoading) return 'auth-loading';
  if (input.passwordRecovery) return 'password-recovery';
  if (input.signedIn) {
    const { enabled, appState, loading, error } = input.app;
    if (appState && !appState.user) return 'expired-session';
    // The store is enabled by the same conditions that lead here, a moment later.
    if (!enabled || (loading && !appState)) return 'app-loading';
    if (error || !appState) return 'load-failed';
    if (isSessionPreview(appState.previewState)) return 'session';
    if (appState.userStatus?.isLoggedIn) return 'signed-in';
    return 'app-loading';
  }
  if (input.emailSent) return 'email-sent';
  return 'sign-in';
}
