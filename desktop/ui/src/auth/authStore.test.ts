import type { Session } from '@supabase/auth-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const toast = vi.hoisted(() => ({
  success: vi.fn(),
  error: vi.fn(),
  info: vi.fn(),
  warning: vi.fn(),
  loading: vi.fn(),
  dismiss: vi.fn(),
}));
vi.mock('sonner', () => ({ toast }));

import {
  createAuthController,
  SESSION_EXPIRED,
  type AuthDeps,
  type AuthState,
  type IdentityClient,
  type SignOutReason,
} from './authStore';

function session(id = 'user-1', token = 'access-1'): Session {
  return {
    access_token: token,
    refresh_token: 'refresh-1',
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    expires_in: 3600,
    token_type: 'bearer',
    user: { id, email: 'demo@tolkaris.test', app_metadata: {}, user_metadata: {}, aud: 'authenticated', created_at: '' },
  } as Session;
}

function fakeClient(overrides: Partial<IdentityClient> = {}) {
  const client = {
    signInWithPassword: vi.fn(async () => ({ data: { session: session() }, error: null })),
    signUp: vi.fn(async () => ({ data: { session: null, user: {} }, error: null })),
    signInWithOAuth: vi.fn(async () => ({ data: { url: 'https://idp.test/authorize' }, error: null })),
    resetPasswordForEmail: vi.fn(async () => ({ data: {}, error: null })),
    setSession: vi.fn(async () => ({ data: { session: session() }, error: null })),
    exchangeCodeForSession: vi.fn(async () => ({ data: { session: session() }, error: null })),
    getSession: vi.fn(async () => ({ data: { session: null }, error: null })),
    refreshSession: vi.fn(async () => ({ data: { session: session() }, error: null })),
    getUser: vi.fn(async () => ({ data: { user: { id: 'user-1' } }, error: null })),
    updateUser: vi.fn(async () => ({ data: {}, error: null })),
    signOut: vi.fn(async () => ({ error: null })),
    onAuthStateChange: vi.fn(() => ({ data: { subscription: { unsubscribe: vi.fn() } } })),
    ...overrides,
  };
  return client;
}

function setup(
  clientOverrides: Partial<IdentityClient> = {},
  fetchExternalSession: AuthDeps['fetchExternalSession'] = vi.fn(async () => null),
) {
  const client = fakeClient(clientOverrides);
  const openExternal = vi.fn(async () => undefined);
  const controller = createAuthController({
    client: client as unknown as IdentityClient,
    fetchExternalSession,
    openExternal,
    insideShell: () => true,
  });
  return { client, controller, openExternal, fetchExternalSession };
}

async function settle() {
  await vi.advanceTimersByTimeAsync(0);
}

describe('auth controller', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    window.history.replaceState(null, '', '/');
    Object.values(toast).forEach((fn) => fn.mockClear());
  });

  afterEach(() => vi.useRealTimers());

  it('signs in with the e-mail trimmed and lower-cased, and hides what the service said', async () => {
    const { client, controller } = setup({
      signInWithPassword: vi.fn(async () => ({ data: { session: null }, error: { message: 'Email not confirmed' } })),
    });
    await controller.signInWithPassword('  Demo@Tolkaris.TEST ', 'Secret Pass ');
    expect(client.signInWithPassword).toHaveBeenCalledWith({ email: 'demo@tolkaris.test', password: 'Secret Pass ' });
    expect(controller.store.get()).toMatchObject({ authMessage: 'Invalid login credentials', authBusy: false, session: null });
  });

  it('treats a sign-up for an existing address like a new one', async () => {
    const { controller } = setup({
      signUp: vi.fn(async () => ({ data: { session: null, user: null }, error: { message: 'User already registered' } })),
    });
    await controller.signUp('demo@tolkaris.test', 'long-enough');
    await settle();
    expect(controller.store.get()).toMatchObject({ emailSent: true, emailSentKind: 'signup', authMessage: null });
    expect(toast.success).toHaveBeenCalledWith('Confirmation email sent', {
      description: 'Check your inbox and spam folder to finish creating your account',
    });
  });

  it('opens password recovery from an address with tokens and cleans the address', async () => {
    window.history.replaceState(null, '', '/index.html#access_token=a1&refresh_token=r1&type=recovery');
    const { client, controller } = setup();
    controller.restoreSession();
    await settle();
    expect(client.setSession).toHaveBeenCalledWith({ access_token: 'a1', refresh_token: 'r1' });
    expect(controller.store.get()).toMatchObject({ passwordRecovery: true, authLoading: false });
    expect(window.location.hash).toBe('');
    expect(window.location.pathname).toBe('/index.html');
  });

  it('shows the service error of a broken link on the sign-in screen', async () => {
    window.history.replaceState(null, '', '/?error=access_denied&error_description=Email+link+is+invalid+or+has+expired');
    const { controller } = setup();
    controller.restoreSession();
    await settle();
    expect(controller.store.get()).toMatchObject({
      session: null,
      authLoading: false,
      authMessage: 'Email link is invalid or has expired',
    });
    expect(window.location.search).toBe('');
  });

  it('signs out a stored session that the service no longer accepts', async () => {
    const { client, controller } = setup({
      getSession: vi.fn(async () => ({ data: { session: session() }, error: null })),
      getUser: vi.fn(async () => ({ data: { user: null }, error: { message: 'invalid JWT' } })),
    });
    window.localStorage.setItem('sb-tolkaris-auth-token', '{"access_token":"old"}');
    window.localStorage.setItem('tolkaris_onboarding_completed_v1:user-1', 'true');
    controller.restoreSession();
    await settle();
    expect(controller.store.get()).toMatchObject({ session: null, authMessage: SESSION_EXPIRED, authLoading: false });
    expect(client.signOut).toHaveBeenCalledWith({ scope: 'local' });
    expect(window.localStorage.getItem('sb-tolkaris-auth-token')).toBeNull();
    expect(window.localStorage.getItem('tolkaris_onboarding_completed_v1:user-1')).toBe('true');
  });

  it('after an account deletion shows the message once and does not subscribe', async () => {
    window.localStorage.setItem('tolkaris_account_deleted_message_v2', 'Your account was deleted');
    window.localStorage.setItem('tolkaris_account_deleted_message', 'old');
    const { client, controller } = setup();
    controller.restoreSession();
    await settle();
    expect(client.onAuthStateChange).not.toHaveBeenCalled();
    expect(window.localStorage.getItem('tolkaris_account_deleted_message_v2')).toBeNull();
    expect(window.localStorage.getItem('tolkaris_account_deleted_message')).toBeNull();
    expect(toast.success).toHaveBeenCalledWith('Your account was deleted', {
      description: 'Your account and saved Tolkaris data were removed',
    });
    await controller.signInWithPassword('demo@tolkaris.test', 'pw');
    expect(controller.store.get().session?.access_token).toBe('access-1');
  });

  it('confirms an e-mail hand-off only once per page life', async () => {
    const handOff = vi.fn(async () => ({ access_token: 'a', refresh_token: 'r', type: 'signup' }));
    const { controller } = setup({}, handOff);
    await expect(controller.pickUpExternalSession()).resolves.toBe(true);
    await expect(controller.pickUpExternalSession()).resolves.toBe(true);
    await settle();
    const confirmations = toast.success.mock.calls.filter(([title]) => title === 'Email confirmed');
    expect(confirmations).toHaveLength(1);
    expect(toast.dismiss).toHaveBeenCalledWith('tolkaris-external-action');
  });

  it('leaves everything as it is when there is no hand-off', async () => {
    const { client, controller } = setup({}, vi.fn(async () => null));
    controller.store.set({ authMessage: 'kept' });
    await expect(controller.pickUpExternalSession()).resolves.toBe(false);
    expect(client.setSession).not.toHaveBeenCalled();
    expect(controller.store.get().authMessage).toBe('kept');
  });

  it('takes a recovery hand-off into "Set a new password"', async () => {
    const { controller } = setup({}, vi.fn(async () => ({ access_token: 'a', refresh_token: 'r', type: 'recovery' })));
    const before = controller.store.get().recoveryRound;
    await expect(controller.pickUpExternalSession()).resolves.toBe(true);
    await settle();
    // A new round empties the new-password form even when it is already on screen.
    expect(controller.store.get()).toMatchObject({ passwordRecovery: true, recoveryRound: before + 1 });
    expect(toast.success).toHaveBeenCalledWith('Password reset verified', {
      description: 'Choose a new password to continue',
    });
  });

  it('polls the hand-off every 2 s after opening Google sign-in', async () => {
    const handOff = vi.fn().mockResolvedValueOnce(null).mockResolvedValue({ access_token: 'a', refresh_token: 'r' });
    const { controller, openExternal } = setup({}, handOff);
    await controller.signInWithGoogle();
    expect(openExternal).toHaveBeenCalledWith('https://idp.test/authorize', true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(handOff).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(handOff).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10000);
    expect(handOff).toHaveBeenCalledTimes(2);
    expect(controller.store.get().session).not.toBeNull();
  });

  it('signs out everywhere when leaving password recovery', async () => {
    const { client, controller } = setup();
    controller.store.set({ passwordRecovery: true });
    await controller.signOut('recovery-left');
    expect(client.signOut).toHaveBeenCalledWith({ scope: 'global' });
    expect(controller.store.get().passwordRecovery).toBe(false);
  });

  it.each([
    ['short', 'short', 'Password must be at least 8 characters'],
    ['long-enough', 'different!', 'Passwords do not match'],
  ])('refuses the new password %s / %s', async (newPassword, confirmation, message) => {
    const { client, controller } = setup();
    controller.store.set({ passwordRecovery: true });
    await expect(controller.updatePassword(newPassword, confirmation)).resolves.toBe(message);
    expect(controller.store.get().passwordRecovery).toBe(true);
    expect(client.updateUser).not.toHaveBeenCalled();
  });
  it('after deleting the account keeps only the new message key and forgets the session', async () => {
    const { client, controller } = setup();
    controller.store.set({ session: session(), authBusy: true, authMessage: 'old' });
    window.localStorage.setItem('tolkaris_account_deleted_message', 'older text');
    window.localStorage.setItem('sb-tolkaris-auth-token', '{"access_token":"x"}');
    controller.handleAccountDeleted('Your account was deleted');
    expect(window.localStorage.getItem('tolkaris_account_deleted_message_v2')).toBe('Your account was deleted');
    expect(window.localStorage.getItem('tolkaris_account_deleted_message')).toBeNull();
    expect(window.localStorage.getItem('sb-tolkaris-auth-token')).toBeNull();
    expect(controller.store.get()).toMatchObject({ session: null, authBusy: false, authMessage: null });
    expect(client.signOut).toHaveBeenCalledWith({ scope: 'local' });
    await vi.waitFor(() =>
      expect(toast.success).toHaveBeenCalledWith('Your account was deleted', {
        description: 'Your account and saved Tolkaris data were removed',
      }),
    );
  });
});

describe('sign-out', () => {
  const STORED = 'sb-tolkaris-auth-token';

  beforeEach(() => {
    window.history.replaceState(null, '', '/?code=used');
    window.localStorage.setItem(STORED, '{"access_token":"x"}');
  });

  // Each way a session ends: what the identity service is told and whether the stored credentials
  // are still there when it is, whether this device forgets the session, and what the user sees next.
  it.each<[SignOutReason, 'local' | 'global' | null, 'kept' | 'wiped', boolean, Partial<AuthState>, boolean]>([
    ['log-out', 'local', 'kept', true, { passwordRecovery: false, emailSent: true, authMessage: 'before' }, false],
    ['session-rejected', 'local', 'wiped', true, { passwordRecovery: false, emailSent: false, authMessage: SESSION_EXPIRED, authLoading: false }, true],
    ['session-expired', 'local', 'wiped', true, { passwordRecovery: true, emailSent: true, authMessage: SESSION_EXPIRED, authLoading: false }, true],
    ['link-failed', null, 'wiped', true, { passwordRecovery: false, emailSent: false, authMessage: 'before', authLoading: false }, false],
    ['signed-out', null, 'wiped', true, { passwordRecovery: true, emailSent: true, authMessage: 'before', authLoading: false }, false],
    ['account-deleted', 'local', 'wiped', true, { passwordRecovery: false, emailSent: false, authMessage: null, authBusy: false, authLoading: false }, true],
    ['password-changed', 'global', 'kept', false, { passwordRecovery: false, authMessage: null }, false],
    ['recovery-left', 'global', 'kept', false, { passwordRecovery: false, authMessage: 'before' }, false],
  ])('%s', async (reason, told, storedWhenTold, forgets, shown, cleansAddress) => {
    let storedAtTelling: string | null | undefined;
    const { client, controller } = setup({
      signOut: vi.fn(async () => {
        storedAtTelling = window.localStorage.getItem(STORED);
        return { error: null };
      }),
    });
    const before = { session: session(), passwordRecovery: true, emailSent: true, authMessage: 'before', authBusy: true, authLoading: true };
    controller.store.set(before);
    await controller.signOut(reason);
    if (told) {
      expect(client.signOut).toHaveBeenCalledWith({ scope: told });
      expect(storedAtTelling === null ? 'wiped' : 'kept').toBe(storedWhenTold);
    } else {
      expect(client.signOut).not.toHaveBeenCalled();
    }
    expect(controller.store.get().session).toBe(forgets ? null : before.session);
    expect(window.localStorage.getItem(STORED) === null).toBe(forgets);
    expect(controller.store.get()).toMatchObject(shown);
    expect(window.location.search).toBe(cleansAddress ? '' : '?code=used');
  });

  it('ignores a failing identity service and still forgets the session', async () => {
    const { controller } = setup({ signOut: vi.fn(async () => Promise.reject(new Error('offline'))) });
    controller.store.set({ session: session() });
    await expect(controller.signOut('log-out')).resolves.toBeUndefined();
    expect(controller.store.get().session).toBeNull();
    expect(window.localStorage.getItem(STORED)).toBeNull();
  });
});

