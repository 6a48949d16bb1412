import { APP_VERSION, HOSTED_API_BASE_URL, LOCAL_API_BASE_URL } from '../config';
import { isInsideShell } from '../bridge/native';
import { platformHeaderValue } from '../lib/platform';

const CACHE_FRESH_MS = 15000;
const TOKEN_MIN_REMAINING_MS = 60000;

export interface AuthSessionLike {
  access_token?: string | null;
  expires_at?: number | null;
}

// The identity layer registers itself here; the request layer never imports it directly.
export interface AuthSource {
  getSession(): Promise<AuthSessionLike | null>;
  refreshSession(): Promise<AuthSessionLike | null>;
}

interface AuthHeaderCache {
  headers: Record<string, string>;
  cachedAt: number;
  expiresAt: number;
}

let authSource: AuthSource | null = null;
let authHeaderCache: AuthHeaderCache | null = null;
let sessionRead: Promise<Record<string, string>> | null = null;

export function setAuthSource(source: AuthSource | null): void {
  authSource = source;
  authHeaderCache = null;
  sessionRead = null;
}

// Called on every session change reported by the identity client, and after each read.
export function cacheAuthSession(session: AuthSessionLike | null | undefined): Record<string, string> {
  if (!session?.access_token) {
    authHeaderCache = null;
    return {};
  }
  const headers = { Authorization: `Bearer ${session.access_token}` };
  authHeaderCache = {
    headers,
    cachedAt: Date.now(),
    expiresAt: typeof session.expires_at === 'number' ? session.expires_at * 1000 : Number.POSITIVE_INFINITY,
  };
  return headers;
}

async function readSessionHeaders(): Promise<Record<string, string>> {
  if (!authSource) return {};
  try {
    return cacheAuthSession(await authSource.getSession());
  } catch (error) {
    console.error('AUTH SESSION ERROR:', error);
    authHeaderCache = null;
    return {};
  }
}

async function authorizationHeaders(): Promise<Record<string, string>> {
  const now = Date.now();
  const cache = authHeaderCache;
  if (cache && now - cache.cachedAt < CACHE_FRESH_MS && cache.expiresAt - now > TOKEN_MIN_REMAINING_MS) {
    return cache.headers;
  }
  if (!sessionRead) {
    sessionRead = readSessionHeaders().finally(() => {
      sessionRead = null;
    });
  }
  return sessionRead;
}

async function refreshedAuthorizationHeaders(): Promise<Record<string, string>> {
  if (!authSource) return {};
  try {
    return cacheAuthSession(await authSource.refreshSession());
  } catch (error) {
    console.error('AUTH REFRESH ERROR:', error);
    authHeaderCache = null;
    return {};
  }
}

export function isHostedPath(path: string): boolean {
  const pathOnly = path.split('?', 1)[0];
  return pathOnly.startsWith('/api/desktop/') || pathOnly.startsWith('/api/account/');
}

export function resolveRequestUrl(path: string): string {
  return (isHostedPath(path) ? HOSTED_API_BASE_URL : LOCAL_API_BASE_URL) + path;
}

function desktopHeaders(): Record<string, string> {
  if (!isInsideShell()) return {};
  return {
    'X-Tolkaris-Desktop-Version': APP_VERSION,
    'X-Tolkaris-Desktop-Platform': platformHeaderValue(),
  };
}

function buildHeaders(callerHeaders: HeadersInit | undefined, auth: Record<string, string>): Headers {
  const headers = new Headers(callerHeaders);
  for (const [name, value] of Object.entries({ ...desktopHeaders(), ...auth })) headers.set(name, value);
  return headers;
}

export async function apiFetch(path: string, options: RequestInit = {}): Promise<Response> {
  const url = resolveRequestUrl(path);
  const first = await fetch(url, { ...options, headers: buildHeaders(options.headers, await authorizationHeaders()) });
  if (first.status !== 401) return first;
  const retryHeaders = buildHeaders(options.headers, await refreshedAuthorizationHeaders());
  return fetch(url, { ...options, headers: retryHeaders });
}
