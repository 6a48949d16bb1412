import { readStorage, STORAGE_KEYS, writeStorage } from '../lib/storage';
import type { DialogState, SessionStarting, Tab } from '../state/uiState';

export interface OnboardingConditions {
  userId: string | null;
  appStateLoaded: boolean;
  loggedIn: boolean;
  accountVerified: boolean;
  activeTab: Tab;
  sessionRunning: boolean;
  sessionStarting: SessionStarting;
  dialogs: DialogState;
  // Dialogs open anywhere in the interface (the onboarding itself is not open when this is asked).
  otherDialogsOpen: number;
}

export function isOnboardingCompleted(userId: string): boolean {
  return readStorage(STORAGE_KEYS.onboardingCompleted(userId)) === 'true';
}

export function markOnboardingCompleted(userId: string): void {
  writeStorage(STORAGE_KEYS.onboardingCompleted(userId), 'true');
}

// Whether the onboarding should open now; once open it stays open whatever these become.
export function shouldOpenOnboarding(
  c: OnboardingConditions,
  isCompleted: (userId: string) => boolean = isOnboardingCompleted,
): boolean {
  if (c.dialogs.onboarding || !c.userId) return false;
  if (!c.appStateLoaded || !c.loggedIn || !c.accountVerified) return false;
  if (c.activeTab !== 'main' || c.sessionRunning || c.sessionStarting !== null) return false;
  if (c.dialogs.createVoice || c.dialogs.prepareCall || c.dialogs.deleteAccount) return false;
  if (c.otherDialogsOpen > 0) return false;
  return !isCompleted(c.userId);
}

export const ONBOARDING_LAST_PAGE = 4;
