import { ApiError, endpoints, type Endpoints } from '../api/endpoints';
import { IDLE_SESSION_STATUS, type AppState, type TranslationSettings } from '../api/types';
import { errorMessage } from '../lib/errors';
import { Store, type Subscribable } from '../lib/store';
import { sleep, withTimeLimit } from '../lib/timers';
import { isSessionPreview } from './sessionPreview';

export interface AppStateSnapshot {
  enabled: boolean;
  appState: AppState | null;
  loading: boolean;
  refreshing: boolean;
  error: string | null;
}

const FIRST_LOAD_ATTEMPTS = 5;
const FIRST_LOAD_BACKOFF_MS = [400, 900, 1600, 2500];
const FIRST_LOAD_ATTEMPT_LIMIT_MS = 8000;
const LIVE_POLL_INTERVAL_MS = 650;
const VERIFICATION_DELAY_MS = 900;
const LOAD_FAILED = 'Failed to load app state';


function verificationKey(state: AppState): string | null {
  const status = state.userStatus;
  if (!status?.isLoggedIn) return null;
  if (status.status_verified === true && !status.error) return null;
  return status.email || state.user?.email || 'signed-in-user';
}

/**
 * Holds the backend's app state for every screen. Runs on the page's single script thread;
 * every asynchronous answer checks a generation or sequence number before it is applied.
 */
export class AppStateStore implements Subscribable<AppStateSnapshot> {
  private readonly store = new Store<AppStateSnapshot>({
    enabled: false,
    appState: null,
    loading: false,
    refreshing: false,
    error: null,
  });
  private generation = 0;
  private refreshesInFlight = 0;
  private settingsSequence = 0;
  private sessionSequence = 0;
  private verifiedUserKey: string | null = null;
  private pendingVerification: { key: string; timer: ReturnType<typeof setTimeout> } | null = null;
  private poll: { previewState: string; timer: ReturnType<typeof setTimeout> | null } | null = null;

  constructor(private readonly api: Endpoints = endpoints) {}

  get(): AppStateSnapshot {
    return this.store.get();
  }

  subscribe(listener: () => void): () => void {
    return this.store.subscribe(listener);
  }

  get appState(): AppState | null {
    return this.store.get().appState;
  }

  setEnabled(enabled: boolean): void {
    if (enabled === this.store.get().enabled) return;
    this.generation += 1;
    this.refreshesInFlight = 0;
    if (enabled) {
      this.store.set({ enabled: true });
      void this.firstLoad(this.generation);
    } else {
      this.store.set({ enabled: false, appState: null, loading: false, refreshing: false, error: null });
      this.afterChange();
    }
  }

  private async firstLoad(generation: number): Promise<void> {
    this.store.set({ loading: true, error: null });
    this.afterChange();
    let lastError: unknown = null;
    for (let attempt = 0; attempt < FIRST_LOAD_ATTEMPTS; attempt += 1) {
      if (attempt > 0) await sleep(FIRST_LOAD_BACKOFF_MS[attempt - 1]);
      if (generation !== this.generation) return;
      try {
        const state = await withTimeLimit(this.api.getAppState(true), FIRST_LOAD_ATTEMPT_LIMIT_MS, LOAD_FAILED);
        if (generation !== this.generation) return;
        this.store.set({ appState: state, loading: false });
        this.afterChange();
        return;
      } catch (error) {
        lastError = error;
      }
    }
    if (generation !== this.generation) return;
    this.store.set({ error: errorMessage(lastError) || LOAD_FAILED, loading: false });
    this.afterChange();
  }

  private replace(state: AppState, generation = this.generation): void {
    if (generation !== this.generation || !this.store.get().enabled) return;
    this.store.set({ appState: state });
    this.afterChange();
  }

  private afterChange(): void {
    this.syncPolling();
    this.syncVerification();
  }

  private syncPolling(): void {
    const { enabled, appState } = this.store.get();
    const previewState = appState?.previewState;
    const wanted = enabled && isSessionPreview(previewState);
    if (this.poll && (!wanted || this.poll.previewState !== previewState)) {
      if (this.poll.timer) clearTimeout(this.poll.timer);
      this.poll = null;
    }
    if (wanted && !this.poll && previewState) {
      const poll = { previewState, timer: null };
      this.poll = poll;
      void this.pollOnce(poll);
    }
  }

  private async pollOnce(poll: NonNullable<AppStateStore['poll']>): Promise<void> {
    try {
      const live = await this.api.getLiveState();
      if (this.poll !== poll) return;
      if (!live.sessionStatus?.running) {
        const fresh = await this.api.getAppState(true);
        if (this.poll !== poll) return;
        this.replace(fresh);
      } else {
        const current = this.store.get().appState;
        if (current) {
          const mode = live.sessionStatus.mode;
          this.replace({
            ...current,
            sessionStatus: live.sessionStatus,
            translationLog: live.translationLog ?? [],
            previewState: isSessionPreview(mode) ? mode : current.previewState,
          });
        }
      }
    } catch {
      // A backend that stops answering leaves the session screen as it is; the user can still stop.
    }
    if (this.poll !== poll) return;
    poll.timer = setTimeout(() => {
      poll.timer = null;
      if (this.poll === poll) void this.pollOnce(poll);
    }, LIVE_POLL_INTERVAL_MS);
  }

  private syncVerification(): void {
    const { enabled, loading, appState } = this.store.get();
    const key = enabled && !loading && appState ? verificationKey(appState) : null;
    if (this.pendingVerification && this.pendingVerification.key !== key) {
      clearTimeout(this.pendingVerification.timer);
      this.pendingVerification = null;
    }
    if (!key || key === this.verifiedUserKey || this.pendingVerification) return;
    const generation = this.generation;
    this.pendingVerification = {
      key,
      timer: setTimeout(() => {
        this.pendingVerification = null;
        this.verifiedUserKey = key;
        this.api.getAppState(true).then(
          (state) => this.replace(state, generation),
          () => undefined,
        );
      }, VERIFICATION_DELAY_MS),
    };
  }

  async refreshAppState(fresh = true): Promise<AppState | null> {
    if (!this.store.get().enabled) return null;
    const generation = this.generation;
    this.refreshesInFlight += 1;
    this.store.set({ refreshing: true });
    try {
      const state = await this.api.getAppState(fresh);
      this.replace(state, generation);
      return state;
    } finally {
      if (generation === this.generation) {
        this.refreshesInFlight = Math.max(0, this.refreshesInFlight - 1);
        if (this.refreshesInFlight === 0) this.store.set({ refreshing: false });
      }
    }
  }

  async updateAppSettings(patch: Partial<TranslationSettings>): Promise<TranslationSettings> {
    this.settingsSequence += 1;
    const sequence = this.settingsSequence;
    const before = this.store.get().appState?.settings;
    this.patchSettings(() => ({ ...(before as TranslationSettings), ...patch }));
    try {
      const answer = await this.api.updateSettings(patch);
      if (sequence === this.settingsSequence) {
        const { ok, ...settings } = answer as TranslationSettings & { ok?: unknown };
        this.patchSettings(() => settings as TranslationSettings);
      }
      return answer;
    } catch (error) {
      if (sequence === this.settingsSequence && before) this.patchSettings(() => before);
      throw error;
    }
  }

  private patchSettings(next: () => TranslationSettings): void {
    const current = this.store.get().appState;
    if (!current) return;
    this.replace({ ...current, settings: next() });
  }

  async updateCustomVoiceEnabled(enabled: boolean): Promise<AppState | null> {
    await this.api.setCustomVoiceEnabled(enabled);
    return this.refreshAppState(true);
  }

  async removeCustomVoice(): Promise<AppState | null> {
    await this.api.deleteCustomVoice();
    return this.refreshAppState(true);
  }

  startTest(): Promise<AppState> {
    return this.startSession('testing');
  }

  startBroadcast(): Promise<AppState> {
    return this.startSession('broadcasting');
  }

  private async startSession(mode: 'testing' | 'broadcasting'): Promise<AppState> {
    this.sessionSequence += 1;
    const sequence = this.sessionSequence;
    const generation = this.generation;
    await this.api.refreshAudioDevices();
    try {
      const state =
        mode === 'testing' ? await this.api.startTestSession() : await this.api.startBroadcastSession();
      if (sequence === this.sessionSequence) this.replace(state, generation);
      return state;
    } catch (error) {
      if (error instanceof ApiError && error.state && sequence === this.sessionSequence) {
        this.replace(error.state, generation);
      }
      throw error;
    }
  }

  async stop(): Promise<AppState | null> {
    this.sessionSequence += 1;
    const sequence = this.sessionSequence;
    const generation = this.generation;
    const current = this.store.get().appState;
    const stopped: AppState | null = current
      ? { ...current, screen: 'main', previewState: 'quick_expanded', sessionStatus: { ...IDLE_SESSION_STATUS } }
      : null;
    if (stopped) this.replace(stopped, generation);
    try {
      const fresh = await this.api.stopSession();
      if (sequence === this.sessionSequence) this.replace(fresh, generation);
      return fresh;
    } catch {
      if (sequence !== this.sessionSequence) return stopped;
      try {
        const fresh = await this.api.getAppState(true);
        this.replace(fresh, generation);
        return fresh;
      } catch {
        return stopped;
      }
    }
  }
}

export const appStateStore = new AppStateStore();
