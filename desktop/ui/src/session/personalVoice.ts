import type { AppState, CustomVoiceState } from '../api/types';

export function personalVoiceRecord(state: AppState | null): CustomVoiceState | null {
  const fromStatus = state?.userStatus?.custom_voice;
  if (fromStatus && typeof fromStatus === 'object') return fromStatus;
  return state?.customVoice ?? null;
}

function stateText(voice: CustomVoiceState): string {
  for (const value of [voice.ui_state, voice.uiState, voice.status]) {
    if (typeof value === 'string' && value !== '') return value;
  }
  return '';
}

export function isPersonalVoiceReady(voice: CustomVoiceState | null | undefined): boolean {
  return !!voice && voice.can_use === true && stateText(voice).toLowerCase() === 'ready';
}

export function isAccountVerified(state: AppState | null): boolean {
  const status = state?.userStatus;
  return !!status && status.status_verified === true && !status.error;
}
