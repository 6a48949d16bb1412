import type { TranslationSettings } from '../api/types';
import { errorMessage } from '../lib/errors';
import { appStateStore } from '../state/appStateStore';
import { showErrorToast } from '../ui/toasts';
import { AUTO_DETECT } from './languageLists';

// Translating a language into itself makes no sense, so the source falls back to detection.
export function settingsPatchFor(
  patch: Partial<TranslationSettings>,
  current: Pick<TranslationSettings, 'fromLanguage'> | undefined,
): Partial<TranslationSettings> {
  const copy = { ...patch };
  const from = current?.fromLanguage;
  if (patch.toLanguage !== undefined && from && from !== AUTO_DETECT && from === patch.toLanguage) {
    copy.fromLanguage = AUTO_DETECT;
  }
  return copy;
}

export async function saveSettings(patch: Partial<TranslationSettings>, store = appStateStore): Promise<void> {
  const request = settingsPatchFor(patch, store.appState?.settings);
  try {
    await store.updateAppSettings(request);
  } catch (error) {
    showErrorToast(errorMessage(error) || 'Settings could not be saved', 'Your settings were not saved');
  }
}
