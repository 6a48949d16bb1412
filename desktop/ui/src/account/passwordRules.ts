import { isPasswordTooShort, PASSWORD_TOO_SHORT, PASSWORDS_DIFFER, passwordTooShortText } from '../auth/passwordRule';

export { PASSWORDS_DIFFER };

export const ENTER_CURRENT_PASSWORD = 'Enter your current password';
export const CURRENT_PASSWORD_INCORRECT = 'Current password is incorrect';
export const NEW_PASSWORD_TOO_SHORT = passwordTooShortText('New password');
export const NEW_PASSWORD_HINT = PASSWORD_TOO_SHORT;

export interface PasswordFields {
  current: string;
  next: string;
  confirmation: string;
}

export function passwordProblem(fields: PasswordFields): string | null {
  if (fields.current === '') return ENTER_CURRENT_PASSWORD;
  if (isPasswordTooShort(fields.next)) return NEW_PASSWORD_TOO_SHORT;
  if (fields.next !== fields.confirmation) return PASSWORDS_DIFFER;
  return null;
}

export interface LiveMessages {
  current: string | null;
  next: { text: string; error: boolean };
  confirmation: string | null;
  other: string | null;
}

export function liveMessages(fields: PasswordFields, error: string | null): LiveMessages {
  const tooShort = fields.next !== '' && isPasswordTooShort(fields.next);
  const aboutCurrent = error === CURRENT_PASSWORD_INCORRECT || error === ENTER_CURRENT_PASSWORD;
  return {
    current: aboutCurrent ? error : null,
    next: tooShort ? { text: NEW_PASSWORD_TOO_SHORT, error: true } : { text: NEW_PASSWORD_HINT, error: false },
    confirmation: fields.confirmation !== '' && fields.confirmation !== fields.next ? PASSWORDS_DIFFER : null,
    other: error && !aboutCurrent ? error : null,
  };
}
