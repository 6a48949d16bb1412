import { GoTrueClient, type LockFunc, type Session } from '@supabase/auth-js';
import { SUPABASE_ANON_KEY, SUPABASE_URL, siteAddress } from '../config';
import { isInsideShell } from '../bridge/native';

const lockChains = new Map<string, Promise<unknown>>();

// One chain of pending operations per lock name; a failure of one operation is not passed on
// to the next, and the client's acquire time-out is not needed on a single script thread.
export const inProcessLock: LockFunc = <R>(name: string, _acquireTimeout: number, fn: () => Promise<R>) => {
  const previous = lockChains.get(name) ?? Promise.resolve();
  const run = previous.then(
    () => fn(),
    () => fn(),
  );
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  lockChains.set(name, settled);
  void settled.then(() => {
    if (lockChains.get(name) === settled) lockChains.delete(name);
  });
  return run;
};

function storageKeyFor(url: string): string {
  let reference = 'tolkaris';
  try {
    reference = new URL(url).hostname.split('.')[0] || reference;
  } catch {
    /* keep the fallback reference */
  }
  return `sb-${reference}-auth-token`;
}

export const authClient = new GoTrueClient({
  url: `${SUPABASE_URL.replace(/\/+$/, '')}/auth/v1`,
  headers: { apikey: SUPABASE_ANON_KEY, Authorization: `Bearer ${SUPABASE_ANON_KEY}` },
  storageKey: storageKeyFor(SUPABASE_URL),
  storage: typeof window !== 'undefined' ? window.localStorage : undefined,
  detectSessionInUrl: false,
  persistSession: true,
  autoRefreshToken: true,
  flowType: 'implicit',
  lock: inProcessLock,
});

function isCredentialKey(key: string): boolean {
  const lower = key.toLowerCase();
  return key.startsWith('sb-') || lower.includes('supabase') || lower.includes('gotrue') || lower.includes('auth-token');
}

function wipe(storage: Storage | undefined): void {
  if (!storage) return;
  try {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key !== null && isCredentialKey(key)) keys.push(key);
    }
    for (const key of keys) storage.removeItem(key);
  } catch {
    /* storage unavailable */
  }
}

export function wipeStoredCredentials(): void {
  wipe(typeof window !== 'undefined' ? window.localStorage : undefined);
  wipe(typeof window !== 'undefined' ? window.sessionStorage : undefined);
}

function redirectAddress(path: string): string {
  if (!isInsideShell()) {
    const origin = window.location.origin;
    if (origin.startsWith('http://') || origin.startsWith('https://')) return origin + path;
  }
  return siteAddress(path);
}

export const redirects = {
  emailConfirmation: () => redirectAddress('/auth/confirmed/'),
  google: () => redirectAddress('/auth/callback/?flow=google'),
  passwordReset: () => redirectAddress('/auth/reset/?flow=recovery'),
};

export function authProvider(session: Session | null): string | null {
  const user = session?.user;
  if (!user) return null;
  const identityProvider = user.identities?.[0]?.provider;
  if (identityProvider) return identityProvider;
  const metadataProvider: unknown = user.app_metadata?.provider;
  if (typeof metadataProvider === 'string') return metadataProvider;
  return user.email ? 'email' : null;
}
