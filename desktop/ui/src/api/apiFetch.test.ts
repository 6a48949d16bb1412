import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, jsonResponse } from '../test/fakeBridge';
import { apiFetch, resolveRequestUrl, setAuthSource, type AuthSessionLike, type AuthSource } from './apiFetch';

const LOCAL = 'http://127.0.0.1:8790';
const HOSTED = 'https://api.tolkaris.app';

function fakeAuth(overrides: Partial<AuthSource> = {}) {
  const source = {
    getSession: vi.fn(async () => ({ access_token: 'token-1', expires_at: Date.now() / 1000 + 3600 })),
    refreshSession: vi.fn(async () => ({ access_token: 'token-2', expires_at: Date.now() / 1000 + 3600 })),
    ...overrides,
  };
  setAuthSource(source);
  return source;
}

function authHeaderOf(call: unknown[]): string | null {
  return new Headers((call[1] as RequestInit).headers).get('Authorization');
}

describe('apiFetch', () => {
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    fetchMock = vi.fn(async () => jsonResponse({ ok: true }));
    vi.stubGlobal('fetch', fetchMock);
  });

  afterEach(() => {
    setAuthSource(null);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each([
    ['/api/account/delete', `${HOSTED}/api/account/delete`],
    ['/api/desktop/update-policy/windows/x86_64/0.3.1', `${HOSTED}/api/desktop/update-policy/windows/x86_64/0.3.1`],
    ['/api/app-state?fresh=1', `${LOCAL}/api/app-state?fresh=1`],
    ['/api/health?next=/api/desktop/x', `${LOCAL}/api/health?next=/api/desktop/x`],
    ['/api/accounts', `${LOCAL}/api/accounts`],
  ])('routes %s to %s', (path, url) => {
    expect(resolveRequestUrl(path)).toBe(url);
  });

  it('adds the bearer token and desktop headers inside the shell, overriding the caller', async () => {
    installFakeBridge({});
    fakeAuth();
    await apiFetch('/api/app-state?fresh=0', { headers: { Authorization: 'Bearer stale', 'X-Other': '1' } });
    const headers = new Headers((fetchMock.mock.calls[0][1] as RequestInit).headers);
    expect(headers.get('Authorization')).toBe('Bearer token-1');
    expect(headers.get('X-Other')).toBe('1');
    expect(headers.get('X-Tolkaris-Desktop-Version')).toBe('0.3.1');
    expect(headers.get('X-Tolkaris-Desktop-Platform')).toMatch(/^(windows-x86_64|darwin-aarch64|linux-(x86_64|aarch64))$/);
  });

  it('sends no desktop headers in a plain browser and no token without a session', async () => {
    fakeAuth({ getSession: vi.fn(async () => null) });
    await apiFetch('/api/health');
    const headers = new Headers((fetchMock.mock.calls[0][1] as RequestInit).headers);
    expect(headers.get('X-Tolkaris-Desktop-Version')).toBeNull();
    expect(headers.get('Authorization')).toBeNull();
  });

  it('reuses the cached header for 15 s, then reads the session again', async () => {
    vi.useFakeTimers();
    const auth = fakeAuth();
    await apiFetch('/api/health');
    vi.advanceTimersByTime(14000);
    await apiFetch('/api/health');
    expect(auth.getSession).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2000);
    await apiFetch('/api/health');
    expect(auth.getSession).toHaveBeenCalledTimes(2);
  });

  it('reads the session again when the cached token expires within a minute', async () => {
    const auth = fakeAuth({
      getSession: vi.fn(async () => ({ access_token: 'short', expires_at: Date.now() / 1000 + 30 })),
    });
    await apiFetch('/api/health');
    await apiFetch('/api/health');
    expect(auth.getSession).toHaveBeenCalledTimes(2);
  });

  it('shares one session read between concurrent callers', async () => {
    let release: (value: AuthSessionLike) => void = () => undefined;
    const auth = fakeAuth({ getSession: vi.fn(() => new Promise<AuthSessionLike | null>((resolve) => (release = resolve))) });
    const requests = [apiFetch('/api/health'), apiFetch('/api/app-state?fresh=0'), apiFetch('/api/settings')];
    release({ access_token: 'shared' });
    await Promise.all(requests);
    expect(auth.getSession).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls.map(authHeaderOf)).toEqual(['Bearer shared', 'Bearer shared', 'Bearer shared']);
  });

  it('refreshes once on 401 and returns the second answer even when it is 401 again', async () => {
    const auth = fakeAuth();
    fetchMock.mockImplementation(async () => jsonResponse({ ok: false }, 401, 'Unauthorized'));
    const response = await apiFetch('/api/user/status', { method: 'GET' });
    expect(response.status).toBe(401);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(auth.refreshSession).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls.map(authHeaderOf)).toEqual(['Bearer token-1', 'Bearer token-2']);
  });

  it('repeats without a token when the refresh fails, and logs without the token', async () => {
    const errorLog = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fakeAuth({ refreshSession: vi.fn(async () => Promise.reject(new Error('refresh denied'))) });
    fetchMock.mockResolvedValueOnce(jsonResponse({}, 401)).mockResolvedValueOnce(jsonResponse({ ok: true }));
    const response = await apiFetch('/api/app-state?fresh=1');
    expect(response.status).toBe(200);
    expect(authHeaderOf(fetchMock.mock.calls[1])).toBeNull();
    expect(errorLog).toHaveBeenCalledWith('AUTH REFRESH ERROR:', expect.any(Error));
    expect(JSON.stringify(errorLog.mock.calls)).not.toContain('token-1');
  });

  it('lets a network failure propagate', async () => {
    fakeAuth();
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
    await expect(apiFetch('/api/health')).rejects.toThrow('Failed to fetch');
  });
});
