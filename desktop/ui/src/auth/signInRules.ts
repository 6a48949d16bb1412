import { isPasswordTooShort, PASSWORD_TOO_SHORT, PASSWORDS_DIFFER } from './passwordRule';

export type SignInMode = 'signin' | 'signup' | 'reset';

const EMAIL_SHAPE = /^\S+@\S+\.\S+$/;

export function emailError(value: string): string | null {
  const trimmed = value.trim();
  if (trimmed === '') return 'Enter your email address';
  return EMAIL_SHAPE.test(trimmed) ? null : 'Enter a valid email address';
}

export function passwordError(mode: SignInMode, value: string): string | null {
  if (mode === 'signin') return value === '' ? 'Enter your password' : null;
  if (mode === 'signup') return isPasswordTooShort(value) ? PASSWORD_TOO_SHORT : null;
  return null;
}

export function confirmPasswordError(password: string, confirm: string): string | null {
  if (isPasswordTooShort(confirm)) return 'Confirm your password';
  return confirm === password ? null : PASSWORDS_DIFFER;
}

const CREDENTIAL_HINTS = [
  'invalid login credentials',
  'invalid credentials',
  'incorrect email',
  'invalid email or password',
  'email not confirmed',
  'confirm your email',
];

export function shownAuthMessage(mode: SignInMode, authMessage: string | null): string | null {
  if (!authMessage) return null;
  if (mode === 'reset') return authMessage;
  if (mode === 'signin') {
    const lower = authMessage.toLowerCase();
    return CREDENTIAL_HINTS.some((hint) => lower.includes(hint))
      ? 'Incorrect email or password. If you just created an account, confirm your email first'
      : authMessage;
  }
  return authMessage.includes('rate limit')
    ? 'Too many email requests. Please wait a few minutes and try again.'
    : "We couldn't create your account. Please try again";
}

export const MODE_TEXT: Record<SignInMode, { heading: string; text: string; submit: string }> = {
  signin: {
    heading: 'Already have an account?',
    text: 'Sign in with Google or enter your details',
    submit: 'Sign in',
  },
  signup: {
    heading: 'Create your account',
    text: 'Use your Google account or enter your details',
    submit: 'Create an account',
  },
  reset: {
    heading: 'Reset your password',
    text: "Enter your email and we'll send password reset instructions",
    submit: 'Send reset link',
  },
};
