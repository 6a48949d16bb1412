import { isInsideShell, native } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import type { Store } from '../lib/store';
import type { AppState } from '../api/types';
import { uiStore, type UiState } from '../state/uiState';
import { appStateStore } from '../state/appStateStore';
import { virtualMicrophoneWords, type VirtualMicrophoneWords } from './virtualMicrophoneWords';

export const VIRTUAL_MICROPHONE_CHECK_FAILED = 'Tolkaris could not check your virtual microphone. Try Refresh again.';

export interface VirtualMicrophoneDeps {
  ui: Store<UiState>;
  insideShell: () => boolean;
  check: () => Promise<boolean>;
  install: () => Promise<unknown>;
  refreshAppState: () => Promise<AppState | null>;
  words?: VirtualMicrophoneWords;
}

export function createVirtualMicrophone(deps: VirtualMicrophoneDeps) {
  const { ui } = deps;
  const words = deps.words ?? virtualMicrophoneWords();

  function storeInstalled(installed: boolean): void {
    ui.set(installed ? { virtualMicrophoneInstalled: true, virtualMicrophoneInstallMessage: null } : { virtualMicrophoneInstalled: false });
  }

  async function check(): Promise<boolean> {
    if (!deps.insideShell()) {
      storeInstalled(true);
      return true;
    }
    try {
      const installed = (await deps.check()) === true;
      storeInstalled(installed);
      return installed;
    } catch (error) {
      console.error('Failed to check audio setup:', error);
      ui.set({ virtualMicrophoneInstalled: false, virtualMicrophoneInstallMessage: VIRTUAL_MICROPHONE_CHECK_FAILED });
      return false;
    }
  }

  // The backend lists the devices itself, so its answer wins over the shell's when both are known.
  async function refresh(): Promise<boolean> {
    ui.set({ virtualMicrophoneInstallMessage: null });
    const [checked, fresh] = await Promise.allSettled([check(), deps.refreshAppState()]);
    if (fresh.status === 'rejected') throw fresh.reason;
    const fromBackend = fresh.value?.audioDevices?.virtualAudioInstalled;
    if (typeof fromBackend === 'boolean') {
      storeInstalled(fromBackend);
      return fromBackend;
    }
    return checked.status === 'fulfilled' ? checked.value : false;
  }

  async function install(): Promise<void> {
    ui.set({ virtualMicrophoneInstallLoading: true, virtualMicrophoneInstallMessage: null });
    try {
      await deps.install();
      if (!(await refresh())) ui.set({ virtualMicrophoneInstallMessage: words.installedWithoutDevice });
    } catch (error) {
      console.error('Virtual microphone install failed:', error);
      ui.set({ virtualMicrophoneInstallMessage: errorMessage(error) || words.installFailed });
    } finally {
      ui.set({ virtualMicrophoneInstallLoading: false });
    }
  }

  return { check, refresh, install };
}

export const virtualMicrophone = createVirtualMicrophone({
  ui: uiStore,
  insideShell: isInsideShell,
  check: () => native.checkVirtualMicrophone(),
  install: () => native.installVirtualMicrophone(),
  refreshAppState: () => appStateStore.refreshAppState(true),
});
