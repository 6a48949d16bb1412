import type { AuthState } from './authState';

export const SESSION_EXPIRED = 'Your session expired. Sign in again';

// Why a session ends; each reason says what the identity service is told and what the user sees next.
export type SignOutReason =
  | 'log-out' // the user chose to log out
  | 'session-rejected' // the identity service no longer accepts the stored session
  | 'session-expired' // the backend knows no user for the session
  | 'link-failed' // a sign-in link in the page address could not be used
  | 'signed-out' // the identity client reported that the session ended
  | 'account-deleted' // the hosted service deleted the account
  | 'password-changed' // a new password was set in password recovery
  | 'recovery-left'; // the user left password recovery without a new password

export interface SignOutPlan {
  // What the identity service is told: null when it is the one that reported the end.
  scope: 'local' | 'global' | null;
  // Whether this device forgets the session now (store and stored credentials). The identity
  // service is told first only on log-out, so that it ends a session it still accepts; a session
  // already known to be dead is wiped first. A global sign-out leaves the forgetting to the
  // client's "signed out" report.
  forget: 'before-telling' | 'after-telling' | 'never';
  cleanAddress: boolean;
  patch: Partial<AuthState>;
}

const LEAVE_FLOWS = { emailSent: false, passwordRecovery: false } as const;

export const SIGN_OUT_PLANS: Record<SignOutReason, SignOutPlan> = {
  'log-out': { scope: 'local', forget: 'after-telling', cleanAddress: false, patch: { passwordRecovery: false } },
  'session-rejected': {
    scope: 'local',
    forget: 'before-telling',
    cleanAddress: true,
    patch: { ...LEAVE_FLOWS, authMessage: SESSION_EXPIRED, authLoading: false },
  },
  'session-expired': {
    scope: 'local',
    forget: 'before-telling',
    cleanAddress: true,
    patch: { authMessage: SESSION_EXPIRED, authLoading: false },
  },
  'link-failed': { scope: null, forget: 'before-telling', cleanAddress: false, patch: { ...LEAVE_FLOWS, authLoading: false } },
  'signed-out': { scope: null, forget: 'before-telling', cleanAddress: false, patch: { authLoading: false } },
  'account-deleted': {
    scope: 'local',
    forget: 'before-telling',
    cleanAddress: true,
    patch: { ...LEAVE_FLOWS, authBusy: false, authMessage: null, authLoading: false },
  },
  'password-changed': { scope: 'global', forget: 'never', cleanAddress: false, patch: { passwordRecovery: false, authMessage: null } },
  'recovery-left': { scope: 'global', forget: 'never', cleanAddress: false, patch: { passwordRecovery: false } },
};
