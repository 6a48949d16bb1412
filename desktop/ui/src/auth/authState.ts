// What the interface knows about the user's identity: the session and where the sign-in screens stand.
import type { Session } from '@supabase/auth-js';

export type EmailSentKind = 'signup' | 'reset';

export interface AuthState {
  authLoading: boolean;
  session: Session | null;
  passwordRecovery: boolean;
  // Counts the entries into password recovery; the new-password form starts empty at each.
  recoveryRound: number;
  emailSent: boolean;
  emailSentKind: EmailSentKind;
  authBusy: boolean;
  authMessage: string | null;
}

export function initialAuthState(): AuthState {
  return {
    authLoading: true,
    session: null,
    passwordRecovery: false,
    recoveryRound: 0,
    emailSent: false,
    emailSentKind: 'signup',
    authBusy: false,
    authMessage: null,
  };
}
