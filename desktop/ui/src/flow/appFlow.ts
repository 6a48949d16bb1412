import type { AuthState, SignOutReason } from '../auth/authStore';
import { Store, type Subscribable } from '../lib/store';
import { isAccountVerified } from '../session/personalVoice';
import { shouldOpenOnboarding } from '../setup/onboarding';
import type { AppStateSnapshot } from '../state/appStateStore';
import { isSessionPreview } from '../state/sessionPreview';
import { CLOSED_DIALOGS, type DialogState, type Tab, type UiState } from '../state/uiState';
import { selectScreen, type ScreenKind } from './selectScreen';

const VIRTUAL_MICROPHONE_CHECK_DELAY_MS = 250;
const TOKEN_ANNOUNCE_DELAY_MS = 500;
const WINDOW_FIT_REPEAT_MS = 200;

export type MicrophoneAccess = 'granted' | 'blocked' | 'unknown';

// Everything the flow reads and drives; the live wiring hands in the interface's stores and
// services, tests hand in small fakes.
export interface AppFlowDeps {
  ui: Store<UiState>;
  auth: {
    store: Subscribable<AuthState>;
    restoreSession(): void;
    dispose(): void;
    signOut(reason: SignOutReason): Promise<void>;
    handleAccountDeleted(message: string): void;
  };
  appState: Subscribable<AppStateSnapshot> & {
    setEnabled(enabled: boolean): void;
    refreshAppState(fresh: boolean): Promise<unknown>;
  };
  openDialogs: Subscribable<{ count: number }>;
  backend: {
    watch(): () => void;
    ensureReady(): Promise<boolean>;
    // Any request to the backend: it carries the current bearer token.
    announceToken(): Promise<unknown>;
  };
  startUpdateCheck(): Promise<void>;
  checkVirtualMicrophone(): Promise<unknown>;
  startBroadcast(): Promise<void>;
  changeTab(tab: Tab): void;
  // Outside the shell the page has no say over the microphone permission or the window's size.
  insideShell(): boolean;
  readMicrophoneAccess(): Promise<MicrophoneAccess>;
  microphoneBlockedMessage: string;
  listenForExternalActions(): () => void;
  fitWindow(): Promise<void>;
  onboarding: { isCompleted(userId: string): boolean; markCompleted(userId: string): void };
  dismissExternalActionToast(): void;
  removeAccountDeletedKeys(): void;
}

export interface AppView {
  screen: ScreenKind;
  userId: string | null;
}

interface Inputs {
  ui: UiState;
  auth: AuthState;
  app: AppStateSnapshot;
  otherDialogs: number;
}

function userIdOf(auth: AuthState): string | null {
  return auth.session?.user?.id ?? null;
}

function screenOf({ ui, auth, app }: Inputs): ScreenKind {
  return selectScreen({
    requiredUpdate: ui.requiredUpdate !== null,
    backendReady: ui.backendReady,
    authLoading: auth.authLoading,
    passwordRecovery: auth.passwordRecovery,
    signedIn: !!auth.session,
    emailSent: auth.emailSent,
    app,
  });
}

// The backend's state is read only once it can act for a signed-in user.
function appEnabledOf({ ui, auth }: Inputs): boolean {
  return ui.backendReady && !!auth.session && !auth.passwordRecovery && !auth.authLoading;
}

function onboardingWantedOf(input: Inputs, isCompleted: (userId: string) => boolean): boolean {
  const { ui, auth, app } = input;
  const appState = app.appState;
  return shouldOpenOnboarding(
    {
      userId: userIdOf(auth),
      appStateLoaded: !!appState,
      loggedIn: appState?.userStatus?.isLoggedIn === true,
      accountVerified: isAccountVerified(appState),
      activeTab: ui.activeTab,
      sessionRunning: !!appState?.sessionStatus?.running || isSessionPreview(appState?.previewState),
      sessionStarting: ui.sessionStarting,
      dialogs: ui.dialogs,
      otherDialogsOpen: input.otherDialogs,
    },
    isCompleted,
  );
}

// The sign-in screens size the window to their content; these are what changes that content.
function windowFitKey(input: Inputs, screen: ScreenKind): unknown[] | null {
  const { ui, auth, app } = input;
  const signedIn = !!auth.session;
  const fitting = auth.passwordRecovery || auth.emailSent || (!auth.authLoading && !signedIn);
  if (!fitting) return null;
  return [ui.activeTab, auth.authMessage, ui.backendError, app.loading, signedIn, auth.emailSent, auth.passwordRecovery, screen];
}

function sameKey(a: unknown[] | null, b: unknown[] | null): boolean {
  if (a === null || b === null) return a === b;
  return a.length === b.length && a.every((value, index) => Object.is(value, b[index]));
}

// The rules that tie the stores together: which screen shows, when the backend's state is read,
// what a change of user resets, when the onboarding opens, when an expired session ends and when
// the window fits its content. The interface renders from `view` and calls the actions; nothing
// here knows about rendering.
export function createAppFlow(deps: AppFlowDeps) {
  const { ui, auth, appState } = deps;

  const read = (): Inputs => ({
    ui: ui.get(),
    auth: auth.store.get(),
    app: appState.get(),
    otherDialogs: deps.openDialogs.get().count,
  });

  const view = new Store<AppView>({ screen: screenOf(read()), userId: userIdOf(auth.store.get()) });

  const setDialogs = (patch: Partial<DialogState>) => ui.set((state) => ({ dialogs: { ...state.dialogs, ...patch } }));

  // What the last pass saw; a rule acts when its part of this changes.
  let seen: {
    backendReady: boolean;
    appEnabled: boolean;
    userId: string | null;
    previewState: string | undefined;
    onboardingWanted: boolean;
    screen: ScreenKind;
    windowFit: unknown[] | null;
  } | null = null;
  let previousUser: string | null = null;
  let microphoneTimer: ReturnType<typeof setTimeout> | null = null;
  let tokenTimer: ReturnType<typeof setTimeout> | null = null;
  let windowFitTimer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let passing = false;
  let passAgain = false;

  const clear = (timer: ReturnType<typeof setTimeout> | null): null => {
    if (timer) clearTimeout(timer);
    return null;
  };

  function onBackendReady(ready: boolean): void {
    microphoneTimer = clear(microphoneTimer);
    if (!ready) return;
    microphoneTimer = setTimeout(() => {
      microphoneTimer = null;
      void deps.checkVirtualMicrophone();
    }, VIRTUAL_MICROPHONE_CHECK_DELAY_MS);
  }

  function onAppEnabled(enabled: boolean): void {
    appState.setEnabled(enabled);
    tokenTimer = clear(tokenTimer);
    if (!enabled) return;
    // Lets the backend see the current bearer token before the state is read again.
    tokenTimer = setTimeout(() => {
      tokenTimer = null;
      deps.backend
        .announceToken()
        .catch(() => undefined)
        .then(() => appState.refreshAppState(true))
        .catch(() => undefined);
    }, TOKEN_ANNOUNCE_DELAY_MS);
  }

  function onUser(userId: string | null): void {
    if (!userId) {
      // Signed out: an onboarding left open belongs to the user who left.
      if (ui.get().dialogs.onboarding) setDialogs({ onboarding: false, onboardingStep: 0 });
      return;
    }
    if (userId === previousUser) return;
    const switched = previousUser !== null;
    previousUser = userId;
    if (!switched) return;
    deps.dismissExternalActionToast();
    deps.removeAccountDeletedKeys();
    ui.set({ lastStartError: null, sessionStopping: false, dialogs: CLOSED_DIALOGS });
  }

  function onWindowFit(key: unknown[] | null): void {
    windowFitTimer = clear(windowFitTimer);
    if (!key) return;
    void deps.fitWindow();
    windowFitTimer = setTimeout(() => {
      windowFitTimer = null;
      void deps.fitWindow();
    }, WINDOW_FIT_REPEAT_MS);
  }

  function pass(): void {
    const input = read();
    const screen = screenOf(input);
    const userId = userIdOf(input.auth);
    view.set({ screen, userId });
    const now = {
      backendReady: input.ui.backendReady,
      appEnabled: appEnabledOf(input),
      userId,
      previewState: input.app.appState?.previewState,
      onboardingWanted: onboardingWantedOf(input, deps.onboarding.isCompleted),
      screen,
      windowFit: deps.insideShell() ? windowFitKey(input, screen) : null,
    };
    const before = seen;
    // Recorded before acting, so a pass that an action sets off sees these as handled.
    seen = now;
    const first = before === null;
    if (first || before.backendReady !== now.backendReady) onBackendReady(now.backendReady);
    if (first || before.appEnabled !== now.appEnabled) onAppEnabled(now.appEnabled);
    if (first || before.userId !== now.userId) onUser(now.userId);
    if (!first && before.previewState !== now.previewState) {
      if (isSessionPreview(before.previewState) && !isSessionPreview(now.previewState)) {
        appState.refreshAppState(true).catch(() => undefined);
      }
    }
    if ((first || !before.onboardingWanted) && now.onboardingWanted) setDialogs({ onboarding: true, onboardingStep: 0 });
    if ((first || before.screen !== now.screen) && now.screen === 'expired-session') void auth.signOut('session-expired');
    if (first || !sameKey(before.windowFit, now.windowFit)) onWindowFit(now.windowFit);
  }

  // Store changes made by a pass come back here at once; they run as one more pass after it.
  function update(): void {
    if (!running) return;
    if (passing) {
      passAgain = true;
      return;
    }
    passing = true;
    try {
      do {
        passAgain = false;
        pass();
      } while (passAgain && running);
    } finally {
      passing = false;
    }
  }

  async function readStartupMicrophoneAccess(): Promise<void> {
    if (!deps.insideShell()) return;
    const access = await deps.readMicrophoneAccess();
    if (access === 'granted') {
      ui.set({ microphonePermissionBlocked: false, microphonePermissionMessage: null });
    } else if (access === 'blocked') {
      ui.set({ microphonePermissionBlocked: true, microphonePermissionMessage: deps.microphoneBlockedMessage });
    }
  }

  // Starts the interface's services and the rules; the returned function stops both.
  function start(): () => void {
    running = true;
    seen = null;
    previousUser = null;
    void deps.startUpdateCheck();
    const stopWatching = deps.backend.watch();
    void readStartupMicrophoneAccess();
    const stopListening = deps.listenForExternalActions();
    auth.restoreSession();
    const unsubscribers = [ui, auth.store, appState, deps.openDialogs].map((store) => store.subscribe(update));
    update();
    return () => {
      running = false;
      unsubscribers.forEach((unsubscribe) => unsubscribe());
      microphoneTimer = clear(microphoneTimer);
      tokenTimer = clear(tokenTimer);
      windowFitTimer = clear(windowFitTimer);
      stopWatching();
      stopListening();
      auth.dispose();
    };
  }

  return {
    view: view as Subscribable<AppView>,
    start,
    changeTab: deps.changeTab,
    setDialogs,
    setOnboardingStep(step: number): void {
      setDialogs({ onboardingStep: step });
    },
    finishOnboarding(): void {
      const userId = userIdOf(auth.store.get());
      if (userId) deps.onboarding.markCompleted(userId);
      setDialogs({ onboarding: false, onboardingStep: 0 });
    },
    // From the create-voice dialog: back to the main tab with the personal-voice creator open.
    openVoiceCreator(): void {
      setDialogs({ createVoice: false });
      deps.changeTab('main');
      ui.set((state) => ({ personalVoiceOpener: state.personalVoiceOpener + 1 }));
    },
    confirmPrepareCall(): void {
      setDialogs({ prepareCall: false });
      void deps.startBroadcast();
    },
    logOut(): void {
      void auth.signOut('log-out');
    },
    accountDeleted(message: string): void {
      setDialogs({ deleteAccount: false });
      auth.handleAccountDeleted(message);
    },
    retryBackend(): void {
      void deps.backend.ensureReady();
    },
    async refreshAfterLoadFailure(): Promise<void> {
      if (await deps.backend.ensureReady()) await appState.refreshAppState(true).catch(() => undefined);
    },
  };
}

export type AppFlow = ReturnType<typeof createAppFlow>;
