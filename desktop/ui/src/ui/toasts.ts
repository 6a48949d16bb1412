import { toast, type ExternalToast } from 'sonner';

export const TOAST_IDS = {
  updateAvailable: 'tolkaris-update-available',
  externalAction: 'tolkaris-external-action',
} as const;

export function showSuccessToast(title: string, description = 'Tolkaris is up to date'): void {
  // Posted on the next turn so a toast raised while the screen changes is not lost with it.
  setTimeout(() => {
    toast.success(title, { description });
  }, 0);
}

export function showErrorToast(title: string, description = 'Please try again or refresh Tolkaris'): void {
  toast.error(title, { description });
}

export function showInfoToast(title: string, options?: ExternalToast): void {
  toast.info(title, options);
}

export function showWarningToast(title: string, options?: ExternalToast): void {
  toast.warning(title, options);
}

export function showLoadingToast(title: string, options?: ExternalToast): void {
  toast.loading(title, options);
}

export function dismissToast(id: string): void {
  toast.dismiss(id);
}
