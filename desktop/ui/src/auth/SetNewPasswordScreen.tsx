import { useState } from 'react';
import { WINDOW_FIT_SCROLL_ATTR } from '../bridge/windowFit';
import { Button } from '../ui/Button';
import { Placeholder } from '../ui/Placeholder';
import { TextField } from '../ui/TextField';
import type { AuthController } from './authStore';
import { newPasswordProblem, PASSWORD_TOO_SHORT } from './passwordRule';

export function SetNewPasswordScreen({ auth }: { auth: AuthController }) {
  const [newPassword, setNewPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const lengthRuleIsError = error === PASSWORD_TOO_SHORT;
  const otherError = error && !lengthRuleIsError ? error : null;

  const save = async () => {
    const rejected = newPasswordProblem(newPassword, confirmation);
    if (rejected) {
      setError(rejected);
      return;
    }
    setSaving(true);
    setError(null);
    const problem = await auth.updatePassword(newPassword, confirmation);
    setSaving(false);
    if (problem) setError(problem);
  };

  return (
    <main className="auth-screen" data-testid="set-password-screen" {...{ [WINDOW_FIT_SCROLL_ATTR]: '' }}>
      <form
        className="auth-card auth-card-narrow card"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          if (!saving) void save();
        }}
      >
        <div className="auth-heading">
          <h1 className="screen-heading">Set a new password</h1>
          <p className="secondary-text">Choose a new password to continue using Tolkaris</p>
        </div>
        <TextField
          label="New password:"
          type="password"
          autoComplete="new-password"
          value={newPassword}
          onChange={(event) => {
            setNewPassword(event.target.value);
            setError(null);
          }}
        />
        <div className={lengthRuleIsError ? 'field-error' : 'field-hint'}>{PASSWORD_TOO_SHORT}</div>
        <TextField
          label="Confirm new password:"
          type="password"
          autoComplete="new-password"
          value={confirmation}
          onChange={(event) => {
            setConfirmation(event.target.value);
            setError(null);
          }}
        />
        {otherError ? (
          <div className="field-error" role="alert">
            {otherError}
          </div>
        ) : null}
        <Button type="submit" variant="secondary" fullWidth disabled={saving} aria-label="Update password">
          {saving ? <Placeholder className="placeholder-short" /> : 'Update password'}
        </Button>
        <Button variant="tertiary" fullWidth disabled={saving} onClick={() => void auth.signOut('recovery-left')}>
          Back to sign in
        </Button>
      </form>
    </main>
  );
}
