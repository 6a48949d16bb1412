import { probeBackendHealth } from '../api/health';
import { isBridgeMissingError, isInsideShell, native, type BackendStatus } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import type { Store } from '../lib/store';
import { uiStore, type UiState } from '../state/uiState';
import { withTimeLimit } from '../lib/timers';

const STATUS_LIMIT_MS = 3000;
const START_LIMIT_MS = 45000;
const RETRY_DELAY_MS = 2500;

export interface BackendGateDeps {
  store: Store<UiState>;
  probe: () => Promise<boolean>;
  backendStatus: () => Promise<BackendStatus>;
  ensureBackendStarted: () => Promise<BackendStatus>;
  insideShell: () => boolean;
}

export function createBackendGate(deps: BackendGateDeps) {
  const { store } = deps;
  let inFlight: Promise<boolean> | null = null;

  const markReady = (): true => {
    store.set({ backendReady: true, backendError: null });
    return true;
  };

  async function run(): Promise<boolean> {
    const wasReady = store.get().backendReady;
    store.set({ backendError: null });
    try {
      if (await deps.probe()) return markReady();
      if (wasReady) {
        const status = await withTimeLimit(deps.backendStatus(), STATUS_LIMIT_MS, 'Backend status check timed out');
        if (status?.running) return markReady();
      }
      store.set({ backendReady: false });
      const result = await withTimeLimit(
        deps.ensureBackendStarted(),
        START_LIMIT_MS,
        'Tolkaris is still starting. This can take a moment after an update.',
      );
      const running = result?.running === true;
      store.set({ backendReady: running, backendError: running ? null : 'Backend is not reachable' });
      return running;
    } catch (error) {
      // The backend may come up on its own while the shell call failed or timed out.
      void deps.probe().then((ok) => {
        if (ok) markReady();
      });
      if (isBridgeMissingError(error)) return markReady();
      store.set({ backendReady: false, backendError: errorMessage(error) || 'Backend failed to start' });
      return false;
    }
  }

  function ensureBackendReady(): Promise<boolean> {
    if (!deps.insideShell()) return Promise.resolve(markReady());
    if (inFlight) return inFlight;
    // Started on the next turn so that state changes made by the run, and the watchers they wake,
    // already see this run as in flight.
    inFlight = Promise.resolve()
      .then(run)
      .finally(() => {
        inFlight = null;
      });
    return inFlight;
  }

  // Keeps the start screen retrying by itself: at once while no error is known, else every 2.5 s.
  function watch(): () => void {
    let retryTimer: ReturnType<typeof setTimeout> | null = null;
    let lastError: string | null | undefined;
    let lastReady: boolean | undefined;
    const check = () => {
      const { backendReady, backendError } = store.get();
      if (backendReady === lastReady && backendError === lastError) return;
      lastReady = backendReady;
      lastError = backendError;
      if (retryTimer) {
        clearTimeout(retryTimer);
        retryTimer = null;
      }
      if (backendReady) return;
      if (backendError) {
        retryTimer = setTimeout(() => {
          retryTimer = null;
          void ensureBackendReady();
        }, RETRY_DELAY_MS);
      } else {
        void ensureBackendReady();
      }
    };
    const unsubscribe = store.subscribe(check);
    check();
    return () => {
      unsubscribe();
      if (retryTimer) clearTimeout(retryTimer);
    };
  }

  return { ensureBackendReady, watch };
}

export const backendGate = createBackendGate({
  store: uiStore,
  probe: probeBackendHealth,
  backendStatus: native.backendStatus,
  ensureBackendStarted: native.ensureBackendStarted,
  insideShell: isInsideShell,
});

export const ensureBackendReady = backendGate.ensureBackendReady;
