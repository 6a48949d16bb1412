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
import { initialAuthState, type AuthState } from './authState';
import type { IdentityClient } from './identityClient';
import { newPasswordProblem } from './passwordRule';
import { cleanPageAddress, pageRedirectAddress } from './redirectAddress';
import { SESSION_EXPIRED, SIGN_OUT_PLANS, type SignOutReason } from './signOutPlans';

export { initialAuthState, SESSION_EXPIRED };
export type { AuthState, EmailSentKind } from './authState';
export type { SignOutReason };

export const AUTHORIZATION_FAILED = 'Authorization could not be completed. Please try again';
const GOOGLE_OPEN_FAILED = 'Google sign-in could not be opened';
const CONFIRMATION_FLOWS = new Set(['signup', 'email_confirmation', 'email_change']);
const HANDOFF_POLL_ROUNDS = 90;
const HANDOFF_POLL_INTERVAL_MS = 2000;

export interface AuthDeps {
  client: IdentityClient;
  fetchExternalSession: () => Promise<ExternalSessionResult | null>;
  openExternal: (url: string, notifyApp?: boolean) => Promise<void>;
  insideShell: () => boolean;
}

function normalisedEmail(email: string): string {
  return email.trim().toLowerCase();
}

interface AddressOutcome {
  handled: boolean;
  session: Session | null;
  error: string | null;
  flow: string | null;
}

export function createAuthController(deps: AuthDeps) {
  const store = new Store<AuthState>(initialAuthState());
  const { client } = deps;
  let confirmationShown = false;
  let mounted = true;
  let subscription: { unsubscribe(): void } | null = null;

  function setSession(session: Session | null): void {
    cacheAuthSession(session);
    store.set({ session });
  }

  async function tellIdentityService(scope: 'local' | 'global'): Promise<void> {
    try {
      await client.signOut({ scope });
    } catch {
      /* the stored credentials are wiped anyway */
    }
  }

  // Every way a session ends comes through here.
  async function signOut(reason: SignOutReason, message?: string): Promise<void> {
    const plan = SIGN_OUT_PLANS[reason];
    store.set(message === undefined ? plan.patch : { ...plan.patch, authMessage: message });
    if (plan.forget !== 'never') setSession(null);
    if (plan.cleanAddress) cleanPageAddress();
    if (plan.forget === 'before-telling') wipeStoredCredentials();
    if (plan.scope) await tellIdentityService(plan.scope);
    if (plan.forget === 'after-telling') wipeStoredCredentials();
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

  function enterRecovery(session: Session | null): void {
    setSession(session);
    store.set((state) => ({
      passwordRecovery: true,
      recoveryRound: state.recoveryRound + 1,
      emailSent: false,
      authMessage: null,
      authLoading: false,
    }));
  }

  async function verifySession(session: Session): Promise<void> {
    let valid: boolean;
    try {
      const { data, error } = await client.getUser(session.access_token);
      valid = !error && !!data?.user;
    } catch {
      valid = false;
    }
    if (valid || !mounted) return;
    await signOut('session-rejected');
  }

  function applySessionWithFlow(session: Session, flow: string | null): void {
    if (flow === 'recovery') {
      enterRecovery(session);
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
      void signOut('signed-out');
      return;
    }
    if (event === 'PASSWORD_RECOVERY') {
      enterRecovery(session);
      return;
    }
    if (event === 'SIGNED_IN' && showConfirmationForFlow(pageRedirectAddress().flow)) cleanPageAddress();
    if (!session?.access_token) {
      setSession(null);
      store.set({ authLoading: false });
      return;
    }
    setSession(session);
    store.set({ authLoading: false });
    void verifySession(session);
  }

  async function handleAddress(): Promise<AddressOutcome> {
    const { error, flow, tokens, code } = pageRedirectAddress();
    if (error) return { handled: true, session: null, error, flow };
    if (tokens) {
      const result = await client.setSession({ access_token: tokens.accessToken, refresh_token: tokens.refreshToken });
      return { handled: true, session: result.data?.session ?? null, error: result.error?.message ?? null, flow };
    }
    if (code) {
      const result = await client.exchangeCodeForSession(code);
      return { handled: true, session: result.data?.session ?? null, error: result.error?.message ?? null, flow };
    }
    return { handled: false, session: null, error: null, flow };
  }

  async function restoreFromAddressOrStorage(): Promise<void> {
    let outcome: AddressOutcome;
    try {
      outcome = await handleAddress();
    } catch (error) {
      outcome = { handled: true, session: null, error: errorMessage(error) || null, flow: null };
    }
    if (outcome.handled) {
      cleanPageAddress();
      if (outcome.error || !outcome.session?.access_token) {
        void signOut('link-failed', outcome.error || AUTHORIZATION_FAILED);
        return;
      }
      applySessionWithFlow(outcome.session, outcome.flow);
      return;
    }
    let session: Session | null;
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
      showSuccessToast(deletedMessage, 'Your account and saved Tolkaris data were removed');
      void signOut('account-deleted');
      return;
    }
    void restoreFromAddressOrStorage();
    const { data } = client.onAuthStateChange((event, session) => {
      // Deferred so that the handler's own identity calls never run inside the client's lock.
      setTimeout(() => handleAuthEvent(event, session), 0);
    });
    subscription = data.subscription;
  }

  async function signInWithPassword(email: string, password: string): Promise<void> {
    store.set({ authMessage: null, emailSent: false, emailSentKind: 'signup', authBusy: true });
    removeAccountDeletedKeys();
    let session: Session | null = null;
    let failed: boolean;
    try {
      const result = await client.signInWithPassword({ email: normalisedEmail(email), password });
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

  async function signUp(email: string, password: string): Promise<void> {
    store.set({ authMessage: null, authBusy: true });
    let message: string | null;
    try {
      const result = await client.signUp({
        email: normalisedEmail(email),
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

  async function requestPasswordReset(email: string): Promise<void> {
    store.set({ authMessage: null, emailSent: false, authBusy: true });
    let message: string | null;
    try {
      const result = await client.resetPasswordForEmail(normalisedEmail(email), {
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
        enterRecovery(session);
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
    let serviceMessage: string | null;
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

  // Returns the text to show under the form, or null once the password was changed.
  async function updatePassword(newPassword: string, confirmation: string): Promise<string | null> {
    const problem = newPasswordProblem(newPassword, confirmation);
    if (problem) return problem;
    let message: string | null;
    try {
      const { error } = await client.updateUser({ password: newPassword });
      message = error ? error.message || 'Password could not be updated' : null;
    } catch (error) {
      message = errorMessage(error) || 'Password could not be updated';
    }
    if (message) return message;
    showSuccessToast('Password updated', 'Sign in with your new password');
    await signOut('password-changed');
    return null;
  }

  // After the hosted service deleted the account: the message survives one restart, the session does not.
  function handleAccountDeleted(message: string): void {
    writeStorage(STORAGE_KEYS.accountDeletedMessage, message);
    removeStorage(STORAGE_KEYS.accountDeletedMessageLegacy);
    showSuccessToast(message, 'Your account and saved Tolkaris data were removed');
    void signOut('account-deleted');
  }

  function backToSignInFromEmailSent(): void {
    store.set({ emailSent: false, emailSentKind: 'signup', authMessage: null });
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
    signOut,
    handleAccountDeleted,
    backToSignInFromEmailSent,
    dispose,
  };
}

export type { IdentityClient };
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
