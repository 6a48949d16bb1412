// Local storage that never throws: a failing store reads as absent and drops writes.

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage unavailable: the value is simply not kept */
  }
}

export function removeStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* storage unavailable */
  }
}

export const STORAGE_KEYS = {
  onboardingCompleted: (userId: string) => `tolkaris_onboarding_completed_v1:${userId}`,
  broadcastConfirmHidden: (userId: string) => `tolkaris_broadcast_confirm_hidden_v1:${userId}`,
  listenBroadcastHelpDismissed: 'tolkaris.listen_broadcast_mode_help.dismissed',
  accountDeletedMessage: 'tolkaris_account_deleted_message_v2',
  accountDeletedMessageLegacy: 'tolkaris_account_deleted_message',
} as const;

export function removeAccountDeletedKeys(): void {
  removeStorage(STORAGE_KEYS.accountDeletedMessage);
  removeStorage(STORAGE_KEYS.accountDeletedMessageLegacy);
}
