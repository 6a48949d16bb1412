import type { CustomVoiceState } from '../api/types';

export function voiceStateText(voice: CustomVoiceState | null | undefined): string {
  if (!voice) return 'none';
  for (const value of [voice.ui_state, voice.uiState, voice.status]) {
    if (typeof value === 'string' && value !== '') return value.toLowerCase();
  }
  return voice.can_use === true ? 'unverified' : 'none';
}

export function isVoiceReady(voice: CustomVoiceState | null | undefined): boolean {
  return !!voice && voice.can_use === true && voiceStateText(voice) === 'ready';
}

export function isVoiceBeingChecked(voice: CustomVoiceState | null | undefined): boolean {
  const state = voiceStateText(voice);
  return state === 'processing' || state === 'unverified' || state === 'error';
}

export type CardView = 'ready' | 'checking' | 'create';

export function cardView(voice: CustomVoiceState | null | undefined): CardView {
  if (isVoiceReady(voice)) return 'ready';
  if (isVoiceBeingChecked(voice)) return 'checking';
  return 'create';
}

export const NO_VOICE: CustomVoiceState = {
  available: false,
  enabled: false,
  can_use: false,
  status: 'none',
  ui_state: 'none',
  uiState: 'none',
  block_reason: 'missing_voice',
};

export function sampleFileName(mediaType: string): string {
  const type = mediaType.toLowerCase();
  if (type.includes('mp4') || type.includes('mpeg')) return 'personal-voice.m4a';
  if (type.includes('ogg')) return 'personal-voice.ogg';
  if (type.includes('webm')) return 'personal-voice.webm';
  return 'personal-voice.wav';
}
