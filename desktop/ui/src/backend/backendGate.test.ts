import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Store } from '../lib/store';
import { BRIDGE_MISSING_MESSAGE, type BackendStatus } from '../bridge/native';
import { createBackendGate, type BackendGateDeps } from './backendGate';
import { initialUiState, type UiState } from '../state/uiState';

function setup(overrides: Partial<BackendGateDeps> = {}) {
  const store = new Store<UiState>(initialUiState());
  const deps: BackendGateDeps = {
    store,
    probe: vi.fn(async () => false),
    backendStatus: vi.fn(async (): Promise<BackendStatus> => ({ running: true })),
    ensureBackendStarted: vi.fn(async (): Promise<BackendStatus> => ({ running: true })),
    insideShell: () => true,
    ...overrides,
  };
  return { store, deps, gate: createBackendGate(deps) };
}

describe('ensureBackendReady', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is ready at once outside the shell', async () => {
    const { store, deps, gate } = setup({ insideShell: () => false });
    await expect(gate.ensureBackendReady()).resolves.toBe(true);
    expect(store.get().backendReady).toBe(true);
    expect(deps.probe).not.toHaveBeenCalled();
  });

  it('shares one run between concurrent callers', async () => {
    const { deps, gate } = setup();
    const results = await Promise.all([gate.ensureBackendReady(), gate.ensureBackendReady()]);
    expect(results).toEqual([true, true]);
    expect(deps.probe).toHaveBeenCalledTimes(1);
    expect(deps.ensureBackendStarted).toHaveBeenCalledTimes(1);
  });

  it('skips starting when the health probe answers', async () => {
    const { store, deps, gate } = setup({ probe: vi.fn(async () => true) });
    await expect(gate.ensureBackendReady()).resolves.toBe(true);
    expect(deps.ensureBackendStarted).not.toHaveBeenCalled();
    expect(store.get()).toMatchObject({ backendReady: true, backendError: null });
  });

  it('asks the shell status only when the backend was already ready', async () => {
    const { store, deps, gate } = setup();
    store.set({ backendReady: true });
    await expect(gate.ensureBackendReady()).resolves.toBe(true);
    expect(deps.backendStatus).toHaveBeenCalledTimes(1);
    expect(deps.ensureBackendStarted).not.toHaveBeenCalled();
  });

  it('reports a backend that is not running', async () => {
    const { store, gate } = setup({ ensureBackendStarted: vi.fn(async () => ({ running: false })) });
    await expect(gate.ensureBackendReady()).resolves.toBe(false);
    expect(store.get()).toMatchObject({ backendReady: false, backendError: 'Backend is not reachable' });
  });

  it('gives up on a start that takes longer than 45 s, but a later probe success ends the wait', async () => {
    const probe = vi.fn().mockResolvedValueOnce(false).mockResolvedValue(true);
    const { store, gate } = setup({ probe, ensureBackendStarted: vi.fn(() => new Promise<BackendStatus>(() => undefined)) });
    const result = gate.ensureBackendReady();
    await vi.advanceTimersByTimeAsync(45000);
    await expect(result).resolves.toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(probe).toHaveBeenCalledTimes(2);
    expect(store.get()).toMatchObject({ backendReady: true, backendError: null });
  });

  it('fails a slow shell status check with its own message', async () => {
    const { store, gate } = setup({ backendStatus: vi.fn(() => new Promise<BackendStatus>(() => undefined)) });
    store.set({ backendReady: true });
    const result = gate.ensureBackendReady();
    await vi.advanceTimersByTimeAsync(3000);
    await expect(result).resolves.toBe(false);
    expect(store.get().backendError).toBe('Backend status check timed out');
  });

  it('counts a missing command bridge as ready', async () => {
    const { store, gate } = setup({ ensureBackendStarted: vi.fn(async () => Promise.reject(new Error(BRIDGE_MISSING_MESSAGE))) });
    await expect(gate.ensureBackendReady()).resolves.toBe(true);
    expect(store.get().backendReady).toBe(true);
  });

  it('retries by itself every 2.5 s after a failure', async () => {
    const ensureBackendStarted = vi.fn(async () => ({ running: false }));
    const { gate } = setup({ ensureBackendStarted });
    const stop = gate.watch();
    await vi.advanceTimersByTimeAsync(0);
    expect(ensureBackendStarted).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2499);
    expect(ensureBackendStarted).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ensureBackendStarted).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2500);
    expect(ensureBackendStarted).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(ensureBackendStarted).toHaveBeenCalledTimes(3);
  });
});
