export const MIN_PASSWORD_LENGTH = 8;
export const ENTER_CURRENT_PASSWORD = 'Enter your current password';
export const CURRENT_PASSWORD_INCORRECT = 'Current password is incorrect';
export const NEW_PASSWORD_TOO_SHORT = 'New password must be at least 8 characters';
export const PASSWORDS_DIFFER = 'Passwords do not match';
export const NEW_PASSWORD_HINT = 'Password must be at least 8 characters';

export interface PasswordFields {
  current: string;
  next: string;
  confirmation: string;
}

// String lengths are UTF-16 code units, which is what the hosted service counts too.
export function passwordProblem(fields: PasswordFields): string | null {
  if (fields.current === '') return ENTER_CURRENT_PASSWORD;
  if (fields.next.length < MIN_PASSWORD_LENGTH) return NEW_PASSWORD_TOO_SHORT;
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
  const tooShort = fields.next !== '' && fields.next.length < MIN_PASSWORD_LENGTH;
  const aboutCurrent = error === CURRENT_PASSWORD_INCORRECT || error === ENTER_CURRENT_PASSWORD;
  return {
    current: aboutCurrent ? error : null,
    next: tooShort ? { text: NEW_PASSWORD_TOO_SHORT, error: true } : { text: NEW_PASSWORD_HINT, error: false },
    confirmation: fields.confirmation !== '' && fields.confirmation !== fields.next ? PASSWORDS_DIFFER : null,
    other: error && !aboutCurrent ? error : null,
  };
}
