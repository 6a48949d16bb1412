import { toast } from 'sonner';
import { SUPABASE_URL } from '../config';
import { auth } from '../auth/authStore';
import { appStateStore } from '../state/appStateStore';
import { dismissToast, showSuccessToast, TOAST_IDS } from '../ui/toasts';
import { ensureBackendReady } from '../backend/backendGate';
import { changeTab } from './navigation';
import { EXTERNAL_URL_OPENED_EVENT } from '../bridge/openExternal';

export function isSignInAddress(url: string): boolean {
  const authorize = `${SUPABASE_URL.replace(/\/+$/, '')}/auth/v1/authorize`;
  return url.startsWith('https://accounts.google.com/') || url.startsWith(authorize);
}

export function externalActionTexts(url: string): { title: string; description: string } {
  return isSignInAddress(url)
    ? {
        title: 'Continue sign-in in your browser',
        description: 'We opened the secure sign-in page outside Tolkaris. Return here when it finishes.',
      }
    : { title: 'Continue in your browser', description: 'Return to Tolkaris when the external action is finished.' };
}

export async function runExternalRefresh(): Promise<void> {
  if (await auth.pickUpExternalSession()) {
    dismissToast(TOAST_IDS.externalAction);
    return;
  }
  if (appStateStore.get().enabled) {
    if (!(await ensureBackendReady())) return;
    await appStateStore.refreshAppState(true).catch(() => undefined);
    changeTab('main');
    showSuccessToast('Tolkaris refreshed');
    dismissToast(TOAST_IDS.externalAction);
    return;
  }
  window.location.reload();
}

export function showExternalActionToast(url: string): void {
  const { title, description } = externalActionTexts(url);
  toast.info(title, {
    id: TOAST_IDS.externalAction,
    description,
    duration: Number.POSITIVE_INFINITY,
    closeButton: true,
    action: {
      label: 'Refresh',
      onClick: (event) => {
        // The toast stays until the refresh decides to dismiss it.
        event.preventDefault();
        void runExternalRefresh();
      },
    },
  });
}

export function listenForExternalActions(): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    showExternalActionToast(typeof detail === 'string' ? detail : '');
  };
  window.addEventListener(EXTERNAL_URL_OPENED_EVENT, listener);
  return () => window.removeEventListener(EXTERNAL_URL_OPENED_EVENT, listener);
}
