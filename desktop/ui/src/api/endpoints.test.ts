import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse } from '../test/fakeBridge';
import { setAuthSource } from './apiFetch';
import {
  ApiError,
  createCustomVoice,
  deleteCustomVoice,
  getAppState,
  refreshAudioDevices,
  startBroadcastSession,
  startTestSession,
  stopSession,
  TRANSLATION_MODE_UNSUPPORTED,
  updateSettings,
} from './endpoints';
import { probeBackendHealth } from './health';

describe('endpoint operations', () => {
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    setAuthSource(null);
    fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
  });

  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [jsonResponse({ error: 'Backend busy' }, 503, 'Service Unavailable'), 'Failed to fetch app state (503 Service Unavailable): Backend busy'],
    [jsonResponse({ message: 'Gone' }, 500, 'Internal Server Error'), 'Failed to fetch app state (500 Internal Server Error): Gone'],
    [new Response('plain text', { status: 502, statusText: 'Bad Gateway' }), 'Failed to fetch app state (502 Bad Gateway): plain text'],
    [new Response('', { status: 404, statusText: 'Not Found' }), 'Failed to fetch app state (404 Not Found)'],
  ])('app state failure %#', async (response, message) => {
    fetchMock.mockResolvedValue(response);
    await expect(getAppState(true)).rejects.toThrow(message);
    expect(fetchMock.mock.calls[0][0]).toBe('http://127.0.0.1:8790/api/app-state?fresh=1');
  });

  it('sends only the changed settings and insists on latencyMode for a mode change', async () => {
    fetchMock.mockResolvedValueOnce(jsonResponse({ ok: true, toLanguage: 'German' }));
    await updateSettings({ toLanguage: 'German' });
    const init = fetchMock.mock.calls[0][1] as RequestInit;
    expect(init.method).toBe('PATCH');
    expect(JSON.parse(init.body as string)).toEqual({ toLanguage: 'German' });
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json');

    fetchMock.mockResolvedValueOnce(jsonResponse({ ok: true, toLanguage: 'German' }));
    await expect(updateSettings({ latencyMode: 'fast_interpreter' })).rejects.toThrow(TRANSLATION_MODE_UNSUPPORTED);

    fetchMock.mockResolvedValueOnce(jsonResponse({ ok: false }, 400));
    await expect(updateSettings({ toLanguage: 'x' })).rejects.toThrow('Failed to update settings');
  });

  it('raises the start error with the state the backend answered', async () => {
    const state = { previewState: 'quick_expanded', marker: 'from-error' };
    fetchMock.mockResolvedValue(jsonResponse({ ok: false, error: 'Personal voice is required', state }, 403));
    const failure = await startTestSession().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).message).toBe('Personal voice is required');
    expect((failure as ApiError).state).toEqual(state);
  });

  it.each([
    [() => startTestSession(), 'Failed to start test session'],
    [() => startBroadcastSession(), 'Failed to start broadcast session'],
    [() => stopSession(), 'Failed to stop session'],
    [() => refreshAudioDevices(), 'Audio devices could not be refreshed'],
    [() => deleteCustomVoice(), 'Failed to delete custom voice'],
    [() => createCustomVoice({ audio: new Blob(['x']) }), 'Failed to create custom voice'],
  ])('falls back to its own message when the answer has none %#', async (operation, message) => {
    fetchMock.mockResolvedValue(new Response('<html>oops</html>', { status: 500 }));
    await expect(operation()).rejects.toThrow(message);
  });

  it('uses the answer message of a failed start when there is no error', async () => {
    fetchMock.mockResolvedValue(jsonResponse({ ok: false, message: 'Engine warming up' }, 500));
    await expect(startBroadcastSession()).rejects.toThrow('Engine warming up');
  });

  it('treats ok false as a failure for personal voice operations', async () => {
    fetchMock.mockResolvedValue(jsonResponse({ ok: false, error: 'Voice service down' }, 200));
    await expect(deleteCustomVoice()).rejects.toThrow('Voice service down');
  });

  it('uploads the voice sample as a multipart form with defaults', async () => {
    fetchMock.mockResolvedValue(jsonResponse({ ok: true, result: { status: 'processing' } }));
    const voice = await createCustomVoice({ audio: new Blob(['abc'], { type: 'audio/webm' }) });
    expect(voice).toEqual({ status: 'processing' });
    const form = (fetchMock.mock.calls[0][1] as RequestInit).body as FormData;
    expect((form.get('audio') as File).name).toBe('custom-voice-sample.webm');
    expect(form.get('language')).toBe('English');
    expect(form.has('sampleText')).toBe(false);
  });

  it('stops and then reads the app state fresh', async () => {
    fetchMock
      .mockResolvedValueOnce(jsonResponse({ ok: true }))
      .mockResolvedValueOnce(jsonResponse({ previewState: 'quick_expanded' }));
    await expect(stopSession()).resolves.toEqual({ previewState: 'quick_expanded' });
    expect(fetchMock.mock.calls.map((call) => call[0])).toEqual([
      'http://127.0.0.1:8790/api/session/stop',
      'http://127.0.0.1:8790/api/app-state?fresh=1',
    ]);
  });
});

describe('probeBackendHealth', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [async () => jsonResponse({ ok: true }), true],
    [async () => jsonResponse({ ok: 'yes' }), false],
    [async () => jsonResponse({ ok: true }, 500), false],
    [async () => new Response('not json'), false],
    [async () => Promise.reject(new TypeError('Failed to fetch')), false],
  ])('answer %# gives %s', async (answer, expected) => {
    const fetchMock = vi.fn(answer);
    vi.stubGlobal('fetch', fetchMock);
    await expect(probeBackendHealth()).resolves.toBe(expected);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:8790/api/health');
    expect(init.cache).toBe('no-store');
    expect(init.headers).toBeUndefined();
  });
});
