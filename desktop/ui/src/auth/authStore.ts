import type { Session } from '@supabase/auth-js';
import { cacheAuthSession, setAuthSource } from '../api/apiFetch';
import { getExternalSession, type ExternalSessionResult } from '../api/endpoints';
import { isInsideShell } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import { readStorage, removeAccountDeletedKeys, removeStorage, STORAGE_KEYS, writeStorage } from '../lib/storage';
import { Store } from '../lib/store';
import { sleep } from '../lib/timers';
import { openExternal } from '../bridge/openExternal';
import { dismissToast, showSuccessToast, TOAST_IDS } from '../ui/toasts';
import { authClient, redirects, wipeStoredCredentials } from './authClient';

export type EmailSentKind = 'signup' | 'reset';

export interface AuthState {
  authLoading: boolean;
  session: Session | null;
  passwordRecovery: boolean;
  emailSent: boolean;
  emailSentKind: EmailSentKind;
  authBusy: boolean;
  authMessage: string | null;
  email: string;
  password: string;
  newPassword: string;
  confirmNewPassword: string;
  newPasswordError: string | null;
  newPasswordSaving: boolean;
}

export const SESSION_EXPIRED = 'Your session expired. Sign in again';
export const AUTHORIZATION_FAILED = 'Authorization could not be completed. Please try again';
const GOOGLE_OPEN_FAILED = 'Google sign-in could not be opened';
const CONFIRMATION_FLOWS = new Set(['signup', 'email_confirmation', 'email_change']);
const HANDOFF_POLL_ROUNDS = 90;
const HANDOFF_POLL_INTERVAL_MS = 2000;
const MIN_PASSWORD = 8;

type AuthResult<T> = Promise<{ data: T; error: { message: string } | null }>;

// The part of the identity client this module uses; tests put a scripted client behind it.
export interface IdentityClient {
  signInWithPassword(credentials: { email: string; password: string }): AuthResult<{ session: Session | null }>;
  signUp(credentials: {
    email: string;
    password: string;
    options?: { emailRedirectTo?: string };
  }): AuthResult<{ session: Session | null; user: unknown }>;
  signInWithOAuth(credentials: {
    provider: 'google';
    options?: { redirectTo?: string; skipBrowserRedirect?: boolean };
  }): AuthResult<{ url: string | null }>;
  resetPasswordForEmail(email: string, options?: { redirectTo?: string }): AuthResult<unknown>;
  setSession(tokens: { access_token: string; refresh_token: string }): AuthResult<{ session: Session | null }>;
  exchangeCodeForSession(code: string): AuthResult<{ session: Session | null }>;
  getSession(): AuthResult<{ session: Session | null }>;
  refreshSession(): AuthResult<{ session: Session | null }>;
  getUser(jwt?: string): AuthResult<{ user: unknown }>;
  updateUser(attributes: { password: string }): AuthResult<unknown>;
  signOut(options?: { scope?: 'global' | 'local' | 'others' }): Promise<{ error: { message: string } | null }>;
  onAuthStateChange(callback: (event: string, session: Session | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
}

export interface AuthDeps {
  client: IdentityClient;
  fetchExternalSession: () => Promise<ExternalSessionResult | null>;
  openExternal: (url: string, notifyApp?: boolean) => Promise<void>;
  insideShell: () => boolean;
}

export function initialAuthState(): AuthState {
  return {
    authLoading: true,
    session: null,
    passwordRecovery: false,
    emailSent: false,
    emailSentKind: 'signup',
    authBusy: false,
    authMessage: null,
    email: '',
    password: '',
    newPassword: '',
    confirmNewPassword: '',
    newPasswordError: null,
    newPasswordSaving: false,
  };
}

const CLEARED_NEW_PASSWORD = { newPassword: '', confirmNewPassword: '', newPasswordError: null };

function cleanPageAddress(): void {
  try {
    window.history.replaceState(window.history.state, '', window.location.origin + window.location.pathname);
  } catch {
    /* an address that cannot be rewritten is left as it is */
  }
}

function addressParams(): { fragment: URLSearchParams; query: URLSearchParams } {
  const hash = window.location.hash.startsWith('#') ? window.location.hash.slice(1) : window.location.hash;
  return { fragment: new URLSearchParams(hash), query: new URLSearchParams(window.location.search) };
}

function addressFlow(): string | null {
  const { fragment, query } = addressParams();
  return query.get('flow') ?? fragment.get('type') ?? query.get('type');
}

export function createAuthController(deps: AuthDeps) {
  const store = new Store<AuthState>(initialAuthState());
  const { client } = deps;
  let confirmationShown = false;
  let mounted = true;
  let subscription: { unsubscribe(): void } | null = null;

  const signOutQuietly = async (scope: 'global' | 'local') => {
    try {
      await client.signOut({ scope });
    } catch {
      /* the stored credentials are wiped anyway */
    }
  };

  function setSession(session: Session | null): void {
    cacheAuthSession(session);
    store.set({ session });
  }

  function showConfirmation(): void {
    confirmationShown = true;
    showSuccessToast('Email confirmed', 'Your account is ready. You can continue in Tolkaris');
  }

  function showConfirmationForFlow(flow: string | null | undefined): boolean {
    if (flow && CONFIRMATION_FLOWS.has(flow) && !confirmationShown) {
      showConfirmation();
      return true;
    }
    return false;
  }

  async function verifySession(session: Session): Promise<void> {
    let valid = false;
    try {
      const { data, error } = await client.getUser(session.access_token);
      valid = !error && !!data?.user;
    } catch {
      valid = false;
    }
    if (valid || !mounted) return;
    wipeStoredCredentials();
    await signOutQuietly('local');
    setSession(null);
    store.set({ emailSent: false, passwordRecovery: false, authMessage: SESSION_EXPIRED, authLoading: false });
    cleanPageAddress();
  }

  function applySessionWithFlow(session: Session, flow: string | null): void {
    if (flow === 'recovery') {
      setSession(session);
      store.set({ passwordRecovery: true, emailSent: false, authMessage: null, authLoading: false, ...CLEARED_NEW_PASSWORD });
      cleanPageAddress();
      return;
    }
    showConfirmationForFlow(flow);
    setSession(session);
    store.set({ emailSent: false, passwordRecovery: false, authMessage: null, authLoading: false });
    cleanPageAddress();
    void verifySession(session);
  }

  function handleAuthEvent(event: string, session: Session | null): void {
    if (event === 'SIGNED_OUT') {
      wipeStoredCredentials();
      setSession(null);
      store.set({ authLoading: false });
      return;
    }
    if (event === 'PASSWORD_RECOVERY') {
      setSession(session);
      store.set({ passwordRecovery: true, emailSent: false, authMessage: null, authLoading: false, ...CLEARED_NEW_PASSWORD });
      return;
    }
    if (event === 'SIGNED_IN' && showConfirmationForFlow(addressFlow())) cleanPageAddress();
    if (!session?.access_token) {
      setSession(null);
      store.set({ authLoading: false });
      return;
    }
    setSession(session);
    store.set({ authLoading: false });
    void verifySession(session);
  }

  async function handleAddress(): Promise<{ handled: boolean; session: Session | null; error: string | null; flow: string | null }> {
    const { fragment, query } = addressParams();
    const error =
      fragment.get('error_description') ?? query.get('error_description') ?? fragment.get('error') ?? query.get('error');
    const flow = addressFlow();
    const tokenSource = fragment.get('access_token') && fragment.get('refresh_token') ? fragment : query;
    const accessToken = tokenSource.get('access_token');
    const refreshToken = tokenSource.get('refresh_token');
    const code = query.get('code');
    if (error) return { handled: true, session: null, error, flow };
    if (accessToken && refreshToken) {
      const result = await client.setSession({ access_token: accessToken, refresh_token: refreshToken });
      return { handled: true, session: result.data?.session ?? null, error: result.error?.message ?? null, flow };
    }
    if (code) {
      const result = await client.exchangeCodeForSession(code);
      return { handled: true, session: result.data?.session ?? null, error: result.error?.message ?? null, flow };
    }
    return { handled: false, session: null, error: null, flow };
  }

  async function restoreFromAddressOrStorage(): Promise<void> {
    let outcome: Awaited<ReturnType<typeof handleAddress>>;
    try {
      outcome = await handleAddress();
    } catch (error) {
      outcome = { handled: true, session: null, error: errorMessage(error) || null, flow: null };
    }
    if (outcome.handled) {
      cleanPageAddress();
      if (outcome.error || !outcome.session?.access_token) {
        wipeStoredCredentials();
        setSession(null);
        store.set({
          emailSent: false,
          passwordRecovery: false,
          authMessage: outcome.error || AUTHORIZATION_FAILED,
          authLoading: false,
        });
        return;
      }
      applySessionWithFlow(outcome.session, outcome.flow);
      return;
    }
    let session: Session | null = null;
    try {
      session = (await client.getSession()).data?.session ?? null;
    } catch {
      session = null;
    }
    if (!session?.access_token) {
      setSession(null);
      store.set({ authLoading: false });
      return;
    }
    if (showConfirmationForFlow(outcome.flow)) cleanPageAddress();
    setSession(session);
    store.set({ authLoading: false });
    void verifySession(session);
  }

  function restoreSession(): void {
    const deletedMessage = readStorage(STORAGE_KEYS.accountDeletedMessage);
    removeStorage(STORAGE_KEYS.accountDeletedMessageLegacy);
    if (deletedMessage) {
      removeStorage(STORAGE_KEYS.accountDeletedMessage);
      wipeStoredCredentials();
      setSession(null);
      store.set({ authMessage: null, emailSent: false, passwordRecovery: false, authLoading: false });
      showSuccessToast(deletedMessage, 'Your account and saved Tolkaris data were removed');
      void signOutQuietly('local');
      cleanPageAddress();
      return;
    }
    void restoreFromAddressOrStorage();
    const { data } = client.onAuthStateChange((event, session) => {
      // Deferred so that the handler's own identity calls never run inside the client's lock.
      setTimeout(() => handleAuthEvent(event, session), 0);
    });
    subscription = data.subscription;
  }

  async function signInWithPassword(): Promise<void> {
    const { email, password } = store.get();
    store.set({ authMessage: null, emailSent: false, emailSentKind: 'signup', authBusy: true });
    removeAccountDeletedKeys();
    let session: Session | null = null;
    let failed = false;
    try {
      const result = await client.signInWithPassword({ email: email.trim().toLowerCase(), password });
      failed = !!result.error;
      session = result.data?.session ?? null;
    } catch {
      failed = true;
    }
    store.set({ authBusy: false });
    if (failed || !session?.access_token) {
      // Whatever the service said, the user only learns that the credentials did not work.
      store.set({ authMessage: 'Invalid login credentials' });
      return;
    }
    store.set({ authLoading: false });
    setSession(session);
  }

  async function signUp(): Promise<void> {
    const { email, password } = store.get();
    store.set({ authMessage: null, authBusy: true });
    let message: string | null = null;
    try {
      const result = await client.signUp({
        email: email.trim().toLowerCase(),
        password,
        options: { emailRedirectTo: redirects.emailConfirmation() },
      });
      message = result.error ? result.error.message || 'Sign up failed' : null;
    } catch (error) {
      message = errorMessage(error) || 'Sign up failed';
    }
    store.set({ authBusy: false });
    // An address that is already registered gets the same answer as a new one.
    if (message && !/already|registered|exists/i.test(message)) {
      store.set({ authMessage: message });
      return;
    }
    store.set({ emailSentKind: 'signup', emailSent: true });
    showSuccessToast('Confirmation email sent', 'Check your inbox and spam folder to finish creating your account');
  }

  async function requestPasswordReset(): Promise<void> {
    const { email } = store.get();
    store.set({ authMessage: null, emailSent: false, authBusy: true });
    let message: string | null = null;
    try {
      const result = await client.resetPasswordForEmail(email.trim().toLowerCase(), {
        redirectTo: redirects.passwordReset(),
      });
      message = result.error ? result.error.message || 'Password reset failed' : null;
    } catch (error) {
      message = errorMessage(error) || 'Password reset failed';
    }
    store.set({ authBusy: false });
    if (message) {
      store.set({ authMessage: message });
      return;
    }
    store.set({ authMessage: null, emailSentKind: 'reset', emailSent: true });
    showSuccessToast('Password reset email sent', 'Check your inbox and spam folder to choose a new password');
  }

  async function pickUpExternalSession(): Promise<boolean> {
    try {
      const result = await deps.fetchExternalSession();
      if (!result?.access_token || !result.refresh_token) return false;
      const { data, error } = await client.setSession({
        access_token: result.access_token,
        refresh_token: result.refresh_token,
      });
      const session = data?.session ?? null;
      if (error) {
        store.set({ authMessage: AUTHORIZATION_FAILED });
        return false;
      }
      dismissToast(TOAST_IDS.externalAction);
      store.set({ emailSent: false, authMessage: null, authLoading: false });
      if (result.type === 'recovery') {
        setSession(session);
        store.set({ passwordRecovery: true, ...CLEARED_NEW_PASSWORD });
        showSuccessToast('Password reset verified', 'Choose a new password to continue');
        return true;
      }
      showConfirmationForFlow(result.type);
      if (session) {
        setSession(session);
        return true;
      }
      return false;
    } catch {
      return false;
    }
  }

  async function pollHandOff(): Promise<void> {
    for (let round = 0; round < HANDOFF_POLL_ROUNDS && mounted; round += 1) {
      await sleep(HANDOFF_POLL_INTERVAL_MS);
      if (await pickUpExternalSession()) return;
    }
  }

  async function signInWithGoogle(): Promise<void> {
    store.set({ authMessage: null, emailSent: false, emailSentKind: 'signup', authBusy: true });
    removeAccountDeletedKeys();
    if (!deps.insideShell()) {
      try {
        const { error } = await client.signInWithOAuth({ provider: 'google', options: { redirectTo: redirects.google() } });
        if (error) store.set({ authMessage: error.message || GOOGLE_OPEN_FAILED, authBusy: false });
      } catch (error) {
        store.set({ authMessage: errorMessage(error) || GOOGLE_OPEN_FAILED, authBusy: false });
      }
      return;
    }
    let url: string | null = null;
    let serviceMessage: string | null = null;
    try {
      const { data, error } = await client.signInWithOAuth({
        provider: 'google',
        options: { redirectTo: redirects.google(), skipBrowserRedirect: true },
      });
      url = data?.url ?? null;
      serviceMessage = error?.message ?? null;
    } catch (error) {
      serviceMessage = errorMessage(error) || null;
    }
    store.set({ authBusy: false });
    if (!url) {
      store.set({ authMessage: serviceMessage || GOOGLE_OPEN_FAILED });
      return;
    }
    try {
      await deps.openExternal(url, true);
      void pollHandOff();
    } catch (error) {
      store.set({ authMessage: errorMessage(error) || GOOGLE_OPEN_FAILED });
    }
  }

  async function updatePassword(): Promise<void> {
    const { newPassword, confirmNewPassword } = store.get();
    if (newPassword.length < MIN_PASSWORD) {
      store.set({ newPasswordError: 'Password must be at least 8 characters' });
      return;
    }
    if (newPassword !== confirmNewPassword) {
      store.set({ newPasswordError: 'Passwords do not match' });
      return;
    }
    store.set({ newPasswordSaving: true, newPasswordError: null });
    let message: string | null = null;
    try {
      const { error } = await client.updateUser({ password: newPassword });
      message = error ? error.message || 'Password could not be updated' : null;
    } catch (error) {
      message = errorMessage(error) || 'Password could not be updated';
    }
    store.set({ newPasswordSaving: false });
    if (message) {
      store.set({ newPasswordError: message });
      return;
    }
    store.set({ passwordRecovery: false, authMessage: null, ...CLEARED_NEW_PASSWORD });
    showSuccessToast('Password updated', 'Sign in with your new password');
    await signOutQuietly('global');
  }

  async function leaveRecovery(): Promise<void> {
    store.set({ passwordRecovery: false, ...CLEARED_NEW_PASSWORD });
    await signOutQuietly('global');
  }

  async function signOut(): Promise<void> {
    store.set({ passwordRecovery: false, ...CLEARED_NEW_PASSWORD });
    setSession(null);
    await signOutQuietly('local');
    wipeStoredCredentials();
  }

  function signOutLocallyWithMessage(message: string): void {
    setSession(null);
    store.set({ authMessage: message, authLoading: false });
    cleanPageAddress();
    wipeStoredCredentials();
    void signOutQuietly('local');
  }

  // After the hosted service deleted the account: the message survives one restart, the session does not.
  function handleAccountDeleted(message: string): void {
    writeStorage(STORAGE_KEYS.accountDeletedMessage, message);
    removeStorage(STORAGE_KEYS.accountDeletedMessageLegacy);
    store.set({ authBusy: false, authMessage: null, emailSent: false, passwordRecovery: false, password: '' });
    showSuccessToast(message, 'Your account and saved Tolkaris data were removed');
    setSession(null);
    store.set({ authLoading: false });
    cleanPageAddress();
    wipeStoredCredentials();
    void signOutQuietly('local');
  }

  function backToSignInFromEmailSent(): void {
    store.set({ emailSent: false, emailSentKind: 'signup', authMessage: null, email: '', password: '' });
  }

  function dispose(): void {
    mounted = false;
    subscription?.unsubscribe();
    subscription = null;
  }

  return {
    store,
    restoreSession,
    signInWithPassword,
    signUp,
    requestPasswordReset,
    signInWithGoogle,
    pickUpExternalSession,
    updatePassword,
    leaveRecovery,
    signOut,
    signOutLocallyWithMessage,
    handleAccountDeleted,
    backToSignInFromEmailSent,
    dispose,
  };
}

export type AuthController = ReturnType<typeof createAuthController>;

export const auth = createAuthController({
  client: authClient as unknown as IdentityClient,
  fetchExternalSession: getExternalSession,
  openExternal,
  insideShell: isInsideShell,
});

setAuthSource({
  async getSession() {
    const { data, error } = await authClient.getSession();
    if (error) throw error;
    return data.session;
  },
  async refreshSession() {
    const { data, error } = await authClient.refreshSession();
    if (error) throw error;
    return data.session;
  },
});
