import type { AppState, SelectOption } from '../api/types';

export const AUTO_DETECT = 'Auto-detect';
const DEFAULT_TARGET = 'English';

export function sourceLanguageOptions(state: Pick<AppState, 'settingsOptions'> | null): SelectOption[] {
  const source = state?.settingsOptions?.sourceLanguages;
  const list = source && source.length > 0 ? source : state?.settingsOptions?.languages ?? [];
  return list.some((option) => option.value === AUTO_DETECT)
    ? list
    : [{ value: AUTO_DETECT, label: AUTO_DETECT }, ...list];
}

export function targetLanguageOptions(state: Pick<AppState, 'settingsOptions' | 'settings'> | null): SelectOption[] {
  const list = state?.settingsOptions?.languages ?? [];
  const wanted = state?.settings?.toLanguage || DEFAULT_TARGET;
  return list.some((option) => option.value === wanted) ? list : [{ value: wanted, label: wanted }, ...list];
}

export function shownSourceLanguage(state: Pick<AppState, 'settingsOptions' | 'settings'> | null): string {
  const from = state?.settings?.fromLanguage;
  return from !== undefined && sourceLanguageOptions(state).some((option) => option.value === from) ? from : AUTO_DETECT;
}

export function shownTargetLanguage(state: Pick<AppState, 'settingsOptions' | 'settings'> | null): string {
  const to = state?.settings?.toLanguage;
  return to !== undefined && targetLanguageOptions(state).some((option) => option.value === to) ? to : DEFAULT_TARGET;
}
