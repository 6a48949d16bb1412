// @vitest-environment node
import type { Session } from '@supabase/auth-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../api/types';
import type { AuthState, SignOutReason } from '../auth/authStore';
import { Store } from '../lib/store';
import type { AppStateSnapshot } from '../state/appStateStore';
import { initialUiState, type UiState } from '../state/uiState';
import { appStateFixture } from '../test/appStateFixture';
import { createAppFlow, type AppFlowDeps, type MicrophoneAccess } from './appFlow';

function session(userId: string): Session {
  return { access_token: `token-${userId}`, refresh_token: 'r', user: { id: userId } } as Session;
}

const SIGNED_OUT: AuthState = {
  authLoading: false,
  session: null,
  passwordRecovery: false,
  recoveryRound: 0,
  emailSent: false,
  emailSentKind: 'signup',
  authBusy: false,
  authMessage: null,
};

interface HarnessOptions {
  insideShell?: boolean;
  microphone?: MicrophoneAccess;
  completed?: string[];
  ui?: Partial<UiState>;
}

function harness(options: HarnessOptions = {}) {
  const ui = new Store<UiState>({ ...initialUiState(), ...options.ui });
  const authStore = new Store<AuthState>({ ...SIGNED_OUT, authLoading: true });
  const app = new Store<AppStateSnapshot>({ enabled: false, appState: null, loading: false, refreshing: false, error: null });
  const openDialogs = new Store({ count: 0 });
  const completed = new Set(options.completed ?? []);
  const calls = {
    refresh: vi.fn(async () => null),
    announceToken: vi.fn(async () => undefined),
    checkVirtualMicrophone: vi.fn(async () => true),
    fitWindow: vi.fn(async () => undefined),
    stopWatching: vi.fn(),
    stopListening: vi.fn(),
    dispose: vi.fn(),
    dismissToast: vi.fn(),
    removeAccountDeletedKeys: vi.fn(),
    readMicrophoneAccess: vi.fn(async (): Promise<MicrophoneAccess> => options.microphone ?? 'unknown'),
    // Ends the session the way the auth controller does: at once, inside the flow's own pass.
    signOut: vi.fn(async (reason: SignOutReason) => {
      authStore.set({ session: null, authMessage: reason === 'session-expired' ? 'expired' : null });
    }),
  };
  const deps: AppFlowDeps = {
    ui,
    auth: {
      store: authStore,
      restoreSession: vi.fn(),
      dispose: calls.dispose,
      signOut: calls.signOut,
      handleAccountDeleted: vi.fn(),
    },
    appState: {
      get: () => app.get(),
      subscribe: (listener) => app.subscribe(listener),
      // As the real store: enabling starts the first load, disabling forgets the state.
      setEnabled: (enabled) =>
        app.set(enabled ? { enabled, loading: true } : { enabled, loading: false, appState: null }),
      refreshAppState: calls.refresh,
    },
    openDialogs,
    backend: { watch: () => calls.stopWatching, ensureReady: vi.fn(async () => true), announceToken: calls.announceToken },
    startUpdateCheck: vi.fn(async () => undefined),
    checkVirtualMicrophone: calls.checkVirtualMicrophone,
    startBroadcast: vi.fn(async () => undefined),
    changeTab: (tab) => ui.set({ activeTab: tab }),
    insideShell: () => options.insideShell ?? false,
    readMicrophoneAccess: calls.readMicrophoneAccess,
    microphoneBlockedMessage: 'blocked',
    listenForExternalActions: () => calls.stopListening,
    fitWindow: calls.fitWindow,
    onboarding: { isCompleted: (id) => completed.has(id), markCompleted: (id) => completed.add(id) },
    dismissExternalActionToast: calls.dismissToast,
    removeAccountDeletedKeys: calls.removeAccountDeletedKeys,
  };
  const flow = createAppFlow(deps);
  const stop = flow.start();
  const signIn = (userId: string) => authStore.set({ authLoading: false, session: session(userId) });
  const loadApp = (overrides: Partial<AppState> = {}) => app.set({ appState: appStateFixture(overrides), loading: false });
  return { flow, stop, ui, authStore, app, openDialogs, calls, completed, signIn, loadApp };
}

describe('app flow', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('moves through the screens as the backend, the session and the app state arrive', () => {
    const h = harness();
    expect(h.flow.view.get().screen).toBe('backend-start');
    h.ui.set({ backendReady: true });
    expect(h.flow.view.get().screen).toBe('auth-loading');
    h.signIn('user-1');
    expect(h.flow.view.get()).toEqual({ screen: 'app-loading', userId: 'user-1' });
    h.loadApp();
    expect(h.flow.view.get().screen).toBe('signed-in');
    h.loadApp({ previewState: 'broadcasting' });
    expect(h.flow.view.get().screen).toBe('session');
  });

  it('reads the app state half a second after the backend can act for a signed-in user, and stops at sign-out', async () => {
    const h = harness();
    h.signIn('user-1');
    expect(h.app.get().enabled).toBe(false);
    h.ui.set({ backendReady: true });
    expect(h.app.get().enabled).toBe(true);
    await vi.advanceTimersByTimeAsync(499);
    expect(h.calls.announceToken).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls.announceToken).toHaveBeenCalledTimes(1);
    expect(h.calls.refresh).toHaveBeenCalledWith(true);

    // Signed in again, but in password recovery within the half second: that read is called off.
    h.authStore.set({ session: null });
    expect(h.app.get().enabled).toBe(false);
    h.signIn('user-1');
    h.authStore.set({ passwordRecovery: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.calls.announceToken).toHaveBeenCalledTimes(1);
    expect(h.app.get().enabled).toBe(false);
  });

  it('checks the virtual microphone only once the backend stayed ready for 250 ms', async () => {
    const h = harness();
    h.ui.set({ backendReady: true });
    await vi.advanceTimersByTimeAsync(100);
    h.ui.set({ backendReady: false });
    await vi.advanceTimersByTimeAsync(500);
    expect(h.calls.checkVirtualMicrophone).not.toHaveBeenCalled();
    h.ui.set({ backendReady: true });
    await vi.advanceTimersByTimeAsync(250);
    expect(h.calls.checkVirtualMicrophone).toHaveBeenCalledTimes(1);
  });

  it('resets what belonged to the previous user on a switch of user, not on signing in again', () => {
    const h = harness();
    h.ui.set({ backendReady: true });
    h.signIn('user-1');
    h.ui.set({ lastStartError: 'failed', dialogs: { ...h.ui.get().dialogs, createVoice: true } });
    h.authStore.set({ session: null });
    h.signIn('user-1');
    expect(h.ui.get().lastStartError).toBe('failed');
    expect(h.calls.dismissToast).not.toHaveBeenCalled();

    h.signIn('user-2');
    expect(h.ui.get()).toMatchObject({ lastStartError: null, sessionStopping: false });
    expect(h.ui.get().dialogs.createVoice).toBe(false);
    expect(h.calls.dismissToast).toHaveBeenCalledTimes(1);
    expect(h.calls.removeAccountDeletedKeys).toHaveBeenCalledTimes(1);
  });

  it('opens the onboarding for a verified user who has not finished it, and closes it at sign-out', () => {
    const h = harness({ completed: ['user-2'] });
    h.ui.set({ backendReady: true });
    h.openDialogs.set({ count: 1 });
    h.signIn('user-1');
    h.loadApp();
    expect(h.ui.get().dialogs.onboarding).toBe(false);
    h.openDialogs.set({ count: 0 });
    expect(h.ui.get().dialogs).toMatchObject({ onboarding: true, onboardingStep: 0 });

    h.flow.setOnboardingStep(2);
    h.authStore.set({ session: null });
    expect(h.ui.get().dialogs).toMatchObject({ onboarding: false, onboardingStep: 0 });

    h.signIn('user-1');
    h.flow.finishOnboarding();
    expect(h.completed.has('user-1')).toBe(true);
    h.signIn('user-2');
    expect(h.ui.get().dialogs.onboarding).toBe(false);
  });

  it('reads the app state again when a test or broadcast ends, not when one starts', () => {
    const h = harness();
    h.ui.set({ backendReady: true });
    h.signIn('user-1');
    h.loadApp();
    h.calls.refresh.mockClear();
    h.loadApp({ previewState: 'testing' });
    h.loadApp({ previewState: 'broadcasting' });
    expect(h.calls.refresh).not.toHaveBeenCalled();
    h.loadApp({ previewState: 'quick_expanded' });
    expect(h.calls.refresh).toHaveBeenCalledTimes(1);
  });

  it('signs out once when the backend knows no user for the session', () => {
    const h = harness();
    h.ui.set({ backendReady: true });
    h.signIn('user-1');
    h.app.set({ enabled: true, appState: appStateFixture({ user: null }) });
    expect(h.calls.signOut).toHaveBeenCalledTimes(1);
    expect(h.calls.signOut).toHaveBeenCalledWith('session-expired');
    expect(h.flow.view.get().screen).toBe('sign-in');
  });

  it.each([
    { insideShell: true, microphone: 'granted', blocked: false, message: null },
    { insideShell: true, microphone: 'blocked', blocked: true, message: 'blocked' },
    { insideShell: true, microphone: 'unknown', blocked: true, message: 'earlier' },
    { insideShell: false, microphone: 'granted', blocked: true, message: 'earlier' },
  ] as const)('at start-up takes a microphone permission that is $microphone (inside the shell: $insideShell)', async (c) => {
    const h = harness({
      insideShell: c.insideShell,
      microphone: c.microphone,
      ui: { microphonePermissionBlocked: true, microphonePermissionMessage: 'earlier' },
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.ui.get()).toMatchObject({ microphonePermissionBlocked: c.blocked, microphonePermissionMessage: c.message });
    expect(h.calls.readMicrophoneAccess).toHaveBeenCalledTimes(c.insideShell ? 1 : 0);
  });

  it('fits the window to the sign-in screens inside the shell, at once and again after 200 ms', async () => {
    const h = harness({ insideShell: true });
    h.ui.set({ backendReady: true });
    h.authStore.set({ authLoading: false });
    h.calls.fitWindow.mockClear();
    h.authStore.set({ authMessage: 'Invalid login credentials' });
    expect(h.calls.fitWindow).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(h.calls.fitWindow).toHaveBeenCalledTimes(2);

    h.signIn('user-1');
    h.calls.fitWindow.mockClear();
    h.ui.set({ activeTab: 'account' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.calls.fitWindow).not.toHaveBeenCalled();
  });

  it('never fits the window outside the shell', async () => {
    const h = harness({ insideShell: false });
    h.ui.set({ backendReady: true });
    h.authStore.set({ authLoading: false, authMessage: 'x' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.calls.fitWindow).not.toHaveBeenCalled();
  });

  it('once stopped leaves the stores alone and ends what it started', async () => {
    const h = harness();
    h.ui.set({ backendReady: true });
    h.stop();
    expect(h.calls.stopWatching).toHaveBeenCalledTimes(1);
    expect(h.calls.stopListening).toHaveBeenCalledTimes(1);
    expect(h.calls.dispose).toHaveBeenCalledTimes(1);
    h.signIn('user-1');
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.calls.checkVirtualMicrophone).not.toHaveBeenCalled();
    expect(h.app.get().enabled).toBe(false);
  });

  it('opens the personal-voice creator on the main tab from the create-voice dialog', () => {
    const h = harness();
    h.ui.set({ activeTab: 'guide', dialogs: { ...h.ui.get().dialogs, createVoice: true } });
    h.flow.openVoiceCreator();
    expect(h.ui.get()).toMatchObject({ activeTab: 'main', personalVoiceOpener: 1 });
    expect(h.ui.get().dialogs.createVoice).toBe(false);
  });
});
