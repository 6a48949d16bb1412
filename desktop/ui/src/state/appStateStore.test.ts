import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, type Endpoints } from '../api/endpoints';
import type { AppState } from '../api/types';
import { appStateFixture } from '../test/appStateFixture';
import { AppStateStore } from './appStateStore';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeApi(overrides: Partial<Endpoints> = {}): Endpoints {
  return {
    getAppState: vi.fn(async () => appStateFixture()),
    updateSettings: vi.fn(async (patch) => ({ ...appStateFixture().settings, ...patch, ok: true })),
    setCustomVoiceEnabled: vi.fn(async () => ({})),
    deleteCustomVoice: vi.fn(async () => ({})),
    startTestSession: vi.fn(async () => appStateFixture({ previewState: 'testing' })),
    startBroadcastSession: vi.fn(async () => appStateFixture({ previewState: 'broadcasting' })),
    stopSession: vi.fn(async () => appStateFixture()),
    refreshAudioDevices: vi.fn(async () => ({})),
    getLiveState: vi.fn(async () => ({ sessionStatus: appStateFixture().sessionStatus, translationLog: [] })),
    ...overrides,
  };
}

async function loaded(api: Endpoints): Promise<AppStateStore> {
  const store = new AppStateStore(api);
  store.setEnabled(true);
  await vi.waitFor(() => expect(store.get().loading).toBe(false));
  return store;
}

describe('AppStateStore first load', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('counts an answer slower than 8 s as a failure and retries 400 ms later', async () => {
    const late = deferred<AppState>();
    const api = fakeApi({
      getAppState: vi.fn().mockReturnValueOnce(late.promise).mockResolvedValue(appStateFixture()),
    });
    const store = new AppStateStore(api);
    store.setEnabled(true);
    expect(store.get().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(8000);
    expect(api.getAppState).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(399);
    expect(api.getAppState).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.getAppState).toHaveBeenCalledTimes(2);
    expect(store.get()).toMatchObject({ loading: false, error: null });
    late.resolve(appStateFixture({ screen: 'late' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.appState?.screen).toBe('main');
  });

  it('gives up after five attempts spaced 400, 900, 1600 and 2500 ms and keeps the last message', async () => {
    const calls: number[] = [];
    const api = fakeApi({
      getAppState: vi.fn(async () => {
        calls.push(Date.now());
        throw new Error(`attempt ${calls.length} failed`);
      }),
    });
    const start = Date.now();
    const store = new AppStateStore(api);
    store.setEnabled(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(calls.map((at) => at - start)).toEqual([0, 400, 1300, 2900, 5400]);
    expect(store.get()).toMatchObject({ loading: false, error: 'attempt 5 failed', appState: null });
  });

  it('stops retrying once disabled and clears everything', async () => {
    const api = fakeApi({ getAppState: vi.fn(async () => Promise.reject(new Error('down'))) });
    const store = new AppStateStore(api);
    store.setEnabled(true);
    await vi.advanceTimersByTimeAsync(100);
    store.setEnabled(false);
    await vi.advanceTimersByTimeAsync(10000);
    expect(api.getAppState).toHaveBeenCalledTimes(1);
    expect(store.get()).toEqual({ enabled: false, appState: null, loading: false, refreshing: false, error: null });
  });
});

describe('AppStateStore settings', () => {
  it('applies a change at once and puts the previous settings back when it fails', async () => {
    const request = deferred<never>();
    const store = await loaded(fakeApi({ updateSettings: vi.fn(() => request.promise) }));
    const pending = store.updateAppSettings({ toLanguage: 'German' });
    expect(store.appState?.settings.toLanguage).toBe('German');
    request.reject(new Error('Settings rejected'));
    await expect(pending).rejects.toThrow('Settings rejected');
    expect(store.appState?.settings.toLanguage).toBe('English');
  });

  it('keeps a newer change when an older request fails or answers late', async () => {
    const first = deferred<never>();
    const second = deferred<Record<string, unknown>>();
    const api = fakeApi({
      updateSettings: vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise),
    });
    const store = await loaded(api);
    const older = store.updateAppSettings({ toLanguage: 'German' });
    const newer = store.updateAppSettings({ latencyMode: 'fast_interpreter' });
    first.reject(new Error('late failure'));
    await expect(older).rejects.toThrow();
    expect(store.appState?.settings).toMatchObject({ toLanguage: 'German', latencyMode: 'fast_interpreter' });
    second.resolve({ ok: true, fromLanguage: 'Auto-detect', toLanguage: 'German', latencyMode: 'fast_interpreter' });
    await newer;
    expect(store.appState?.settings).toEqual({
      fromLanguage: 'Auto-detect',
      toLanguage: 'German',
      latencyMode: 'fast_interpreter',
    });
  });
});

describe('AppStateStore sessions', () => {
  afterEach(() => vi.useRealTimers());

  it('replaces the state with the one carried by a failed start and rethrows', async () => {
    const refused = appStateFixture({ screen: 'refused-state' });
    const api = fakeApi({
      startTestSession: vi.fn(async () => Promise.reject(new ApiError('Personal voice is required', 403, refused))),
    });
    const store = await loaded(api);
    await expect(store.startTest()).rejects.toThrow('Personal voice is required');
    expect(store.appState?.screen).toBe('refused-state');
  });

  it('aborts a start when the audio devices cannot be refreshed', async () => {
    const api = fakeApi({ refreshAudioDevices: vi.fn(async () => Promise.reject(new Error('Audio devices could not be refreshed'))) });
    const store = await loaded(api);
    await expect(store.startBroadcast()).rejects.toThrow('Audio devices could not be refreshed');
    expect(api.startBroadcastSession).not.toHaveBeenCalled();
  });

  it('drops a late start answer once a stop was made', async () => {
    const start = deferred<AppState>();
    const api = fakeApi({ startTestSession: vi.fn(() => start.promise) });
    const store = await loaded(api);
    const starting = store.startTest();
    await vi.waitFor(() => expect(api.startTestSession).toHaveBeenCalled());
    await store.stop();
    start.resolve(appStateFixture({ previewState: 'testing' }));
    await starting;
    expect(store.appState?.previewState).toBe('quick_expanded');
  });

  it('returns to the main screen when the backend is gone during a stop', async () => {
    const api = fakeApi({
      getAppState: vi.fn().mockResolvedValueOnce(appStateFixture({ previewState: 'testing' })).mockRejectedValue(new TypeError('Failed to fetch')),
      stopSession: vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
      getLiveState: vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    });
    const store = await loaded(api);
    const result = await store.stop();
    expect(result).toMatchObject({ screen: 'main', previewState: 'quick_expanded', sessionStatus: { running: false, mode: null } });
    expect(store.appState?.previewState).toBe('quick_expanded');
  });

  it('polls the live state 650 ms after each poll ends and ends with a fresh state', async () => {
    vi.useFakeTimers();
    const running = { running: true, ready: true, mode: 'testing', error: null, warning: null };
    const entry = { id: 'translated-2-1', type: 'translated', timestamp: '00:03', text: 'Hello' };
    const api = fakeApi({
      getAppState: vi.fn()
        .mockResolvedValueOnce(appStateFixture({ previewState: 'testing', sessionStatus: running }))
        .mockResolvedValue(appStateFixture({ screen: 'after-session' })),
      getLiveState: vi.fn()
        .mockResolvedValueOnce({ sessionStatus: running, translationLog: [entry] })
        .mockResolvedValueOnce({ sessionStatus: { ...running, running: false }, translationLog: [] }),
    });
    const store = new AppStateStore(api);
    store.setEnabled(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(api.getLiveState).toHaveBeenCalledTimes(1);
    expect(store.appState?.translationLog).toEqual([entry]);
    await vi.advanceTimersByTimeAsync(649);
    expect(api.getLiveState).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.getLiveState).toHaveBeenCalledTimes(2);
    expect(store.appState).toMatchObject({ screen: 'after-session', previewState: 'quick_expanded' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.getLiveState).toHaveBeenCalledTimes(2);
  });

  it('refreshes an unverified account status once per user after 900 ms', async () => {
    vi.useFakeTimers();
    const unverified = appStateFixture({ userStatus: { isLoggedIn: true, email: 'a@b.test', status_verified: false } });
    const api = fakeApi({ getAppState: vi.fn(async () => unverified) });
    const store = new AppStateStore(api);
    store.setEnabled(true);
    await vi.advanceTimersByTimeAsync(899);
    expect(api.getAppState).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.getAppState).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.getAppState).toHaveBeenCalledTimes(2);
  });
});
