// The one rule every new password meets, on every screen that sets one. Lengths are UTF-16 code
// units, which is what the identity service counts too.
export const MIN_PASSWORD_LENGTH = 8;

export function passwordTooShortText(subject = 'Password'): string {
  return `${subject} must be at least ${MIN_PASSWORD_LENGTH} characters`;
}

export const PASSWORD_TOO_SHORT = passwordTooShortText();
export const PASSWORDS_DIFFER = 'Passwords do not match';

export function isPasswordTooShort(password: string): boolean {
  return password.length < MIN_PASSWORD_LENGTH;
}

// What keeps a new password and its confirmation from being saved, or null.
export function newPasswordProblem(password: string, confirmation: string): string | null {
  if (isPasswordTooShort(password)) return PASSWORD_TOO_SHORT;
  return password === confirmation ? null : PASSWORDS_DIFFER;
}
