import { describe, expect, it } from 'vitest';
import { appStateFixture } from '../test/appStateFixture';
import { selectScreen, type ScreenInputs } from './selectScreen';

const ready: ScreenInputs = {
  requiredUpdate: false,
  backendReady: true,
  authLoading: false,
  passwordRecovery: false,
  signedIn: true,
  emailSent: false,
  app: { enabled: true, appState: appStateFixture(), loading: false, error: null },
};

describe('selectScreen', () => {
  it.each<[string, Partial<ScreenInputs>, string]>([
    ['a required update hides everything', { requiredUpdate: true, backendReady: false }, 'update-required'],
    ['the backend gate comes before sign-in', { backendReady: false, authLoading: true }, 'backend-start'],
    ['restoring sign-in', { authLoading: true, passwordRecovery: true }, 'auth-loading'],
    ['password recovery wins over a session', { passwordRecovery: true }, 'password-recovery'],
    ['an app state without user', { app: { enabled: true, appState: appStateFixture({ user: null }), loading: false, error: null } }, 'expired-session'],
    ['store about to be enabled', { app: { enabled: false, appState: null, loading: false, error: null } }, 'app-loading'],
    ['first load running', { app: { enabled: true, appState: null, loading: true, error: null } }, 'app-loading'],
    ['first load failed', { app: { enabled: true, appState: null, loading: false, error: 'Failed to load app state' } }, 'load-failed'],
    ['a running session', { app: { enabled: true, appState: appStateFixture({ previewState: 'broadcasting' }), loading: false, error: null } }, 'session'],
    ['a logged-in user', {}, 'signed-in'],
    ['status not logged in yet', { app: { enabled: true, appState: appStateFixture({ userStatus: { isLoggedIn: false } }), loading: false, error: null } }, 'app-loading'],
    ['an e-mail was just sent', { signedIn: false, emailSent: true }, 'email-sent'],
    ['nobody signed in', { signedIn: false }, 'sign-in'],
  ])('%s', (_name, change, expected) => {
    expect(selectScreen({ ...ready, ...change })).toBe(expected);
  });
});
