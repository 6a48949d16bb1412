import { apiFetch } from './apiFetch';
import type { AppState, AudioDevices, CustomVoiceState, LiveState, TranslationSettings } from './types';

type Body = Record<string, unknown> | null;

// An error whose answer carried an app state, so the caller can show what the backend now holds.
export class ApiError extends Error {
  readonly status?: number;
  readonly state?: AppState;

  constructor(message: string, status?: number, state?: AppState) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.state = state;
  }
}

async function readJson(response: Response): Promise<Body> {
  try {
    const text = await response.text();
    if (!text) return null;
    const parsed: unknown = JSON.parse(text);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

const JSON_HEADERS = { 'Content-Type': 'application/json' };

function appStateDetail(bodyText: string): string | undefined {
  if (!bodyText) return undefined;
  try {
    const parsed: unknown = JSON.parse(bodyText);
    if (parsed && typeof parsed === 'object') {
      const record = parsed as Record<string, unknown>;
      return text(record.error) ?? text(record.message) ?? bodyText;
    }
    return bodyText;
  } catch {
    return bodyText;
  }
}

export async function getAppState(fresh: boolean): Promise<AppState> {
  const response = await apiFetch(`/api/app-state?fresh=${fresh ? 1 : 0}`);
  if (!response.ok) {
    let bodyText: string;
    try {
      bodyText = await response.text();
    } catch {
      bodyText = '';
    }
    const detail = appStateDetail(bodyText);
    const base = `Failed to fetch app state (${response.status} ${response.statusText})`;
    throw new ApiError(detail ? `${base}: ${detail}` : base, response.status);
  }
  return (await response.json()) as AppState;
}

export const TRANSLATION_MODE_UNSUPPORTED =
  'Local backend does not support translation mode yet. Restart Tolkaris and try again.';

export async function updateSettings(patch: Partial<TranslationSettings>): Promise<TranslationSettings> {
  const response = await apiFetch('/api/settings', {
    method: 'PATCH',
    headers: JSON_HEADERS,
    body: JSON.stringify(patch),
  });
  const body = await readJson(response);
  if (!response.ok) throw new ApiError(text(body?.error) ?? 'Failed to update settings', response.status);
  if ('latencyMode' in patch && (!body || !('latencyMode' in body))) {
    throw new ApiError(TRANSLATION_MODE_UNSUPPORTED, response.status);
  }
  return (body ?? {}) as TranslationSettings;
}

function voiceResult(body: Body, failure: string, response: Response, ...keys: string[]): CustomVoiceState {
  if (!response.ok || body?.ok === false) throw new ApiError(text(body?.error) ?? failure, response.status);
  for (const key of keys) {
    const value = body?.[key];
    if (value !== undefined && value !== null) return value as CustomVoiceState;
  }
  return (body ?? {}) as CustomVoiceState;
}

export async function setCustomVoiceEnabled(enabled: boolean): Promise<CustomVoiceState> {
  const response = await apiFetch('/api/custom-voice/enable', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ enabled }),
  });
  return voiceResult(await readJson(response), 'Failed to update custom voice status', response, 'customVoice');
}

export async function deleteCustomVoice(): Promise<CustomVoiceState> {
  const response = await apiFetch('/api/custom-voice/delete', { method: 'POST' });
  return voiceResult(await readJson(response), 'Failed to delete custom voice', response, 'customVoice');
}

export interface CreateVoiceInput {
  audio: Blob;
  filename?: string;
  language?: string;
  sampleText?: string;
}

export async function createCustomVoice(input: CreateVoiceInput): Promise<CustomVoiceState> {
  const form = new FormData();
  form.append('audio', input.audio, input.filename ?? 'custom-voice-sample.webm');
  form.append('language', input.language ?? 'English');
  if (input.sampleText !== undefined) form.append('sampleText', input.sampleText);
  const response = await apiFetch('/api/custom-voice', { method: 'POST', body: form });
  return voiceResult(await readJson(response), 'Failed to create custom voice', response, 'customVoice', 'result');
}

async function startSession(path: string, failure: string): Promise<AppState> {
  const response = await apiFetch(path, { method: 'POST' });
  const body = await readJson(response);
  if (!response.ok) {
    const state = body?.state && typeof body.state === 'object' ? (body.state as AppState) : undefined;
    throw new ApiError(text(body?.error) ?? text(body?.message) ?? failure, response.status, state);
  }
  return body?.state as AppState;
}

export function startTestSession(): Promise<AppState> {
  return startSession('/api/session/test/start', 'Failed to start test session');
}

export function startBroadcastSession(): Promise<AppState> {
  return startSession('/api/session/broadcast/start', 'Failed to start broadcast session');
}

export async function stopSession(): Promise<AppState> {
  const response = await apiFetch('/api/session/stop', { method: 'POST' });
  if (!response.ok) {
    const body = await readJson(response);
    throw new ApiError(text(body?.error) ?? 'Failed to stop session', response.status);
  }
  return getAppState(true);
}

export async function refreshAudioDevices(): Promise<AudioDevices> {
  const response = await apiFetch('/api/audio/devices?fresh=1');
  const body = await readJson(response);
  if (!response.ok || !body) throw new ApiError(text(body?.error) ?? 'Audio devices could not be refreshed', response.status);
  return body as AudioDevices;
}

export async function getLiveState(): Promise<LiveState> {
  const response = await apiFetch('/api/session/live-state');
  if (!response.ok) throw new ApiError('Failed to fetch live session state', response.status);
  const body = (await readJson(response)) ?? {};
  return { sessionStatus: body.sessionStatus, translationLog: body.translationLog } as LiveState;
}

export interface ExternalSessionResult {
  access_token?: string;
  refresh_token?: string;
  type?: string;
}

export async function getExternalSession(): Promise<ExternalSessionResult | null> {
  const response = await apiFetch('/api/auth/external-session');
  const body = await readJson(response);
  if (!response.ok || !body || body.ok === false) return null;
  const result = body.result;
  return result && typeof result === 'object' ? (result as ExternalSessionResult) : null;
}

export interface Endpoints {
  getAppState: typeof getAppState;
  updateSettings: typeof updateSettings;
  setCustomVoiceEnabled: typeof setCustomVoiceEnabled;
  deleteCustomVoice: typeof deleteCustomVoice;
  startTestSession: typeof startTestSession;
  startBroadcastSession: typeof startBroadcastSession;
  stopSession: typeof stopSession;
  refreshAudioDevices: typeof refreshAudioDevices;
  getLiveState: typeof getLiveState;
}

export const endpoints: Endpoints = {
  getAppState,
  updateSettings,
  setCustomVoiceEnabled,
  deleteCustomVoice,
  startTestSession,
  startBroadcastSession,
  stopSession,
  refreshAudioDevices,
  getLiveState,
};
