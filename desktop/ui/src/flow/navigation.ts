import { appStateStore } from '../state/appStateStore';
import { isSessionPreview } from '../state/sessionPreview';
import { setDialogs, uiStore, type Tab } from '../state/uiState';

export function changeTab(tab: Tab): void {
  uiStore.set({ lastStartError: null });
  if (tab !== 'main') {
    setDialogs({ createVoice: false });
    uiStore.set({ personalVoiceOpener: 0 });
  }
  uiStore.set({ activeTab: tab });
  const appState = appStateStore.appState;
  const running = !!appState?.sessionStatus?.running || isSessionPreview(appState?.previewState);
  if (!running && uiStore.get().sessionStarting === null) {
    appStateStore.refreshAppState(true).catch(() => undefined);
  }
}
