import { useStore } from '../lib/useStore';
import { WINDOW_FIT_SCROLL_ATTR } from '../bridge/windowFit';
import { Button } from '../ui/Button';
import { Placeholder } from '../ui/Placeholder';
import { TextField } from '../ui/TextField';
import type { AuthController } from './authStore';

const LENGTH_RULE = 'Password must be at least 8 characters';

export function SetNewPasswordScreen({ auth }: { auth: AuthController }) {
  const state = useStore(auth.store);
  const lengthRuleIsError = state.newPasswordError === LENGTH_RULE;
  const otherError = state.newPasswordError && !lengthRuleIsError ? state.newPasswordError : null;
  return (
    <main className="auth-screen" data-testid="set-password-screen" {...{ [WINDOW_FIT_SCROLL_ATTR]: '' }}>
      <form
        className="auth-card auth-card-narrow card"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          if (!state.newPasswordSaving) void auth.updatePassword();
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
          value={state.newPassword}
          onChange={(event) => auth.store.set({ newPassword: event.target.value, newPasswordError: null })}
        />
        <div className={lengthRuleIsError ? 'field-error' : 'field-hint'}>{LENGTH_RULE}</div>
        <TextField
          label="Confirm new password:"
          type="password"
          autoComplete="new-password"
          value={state.confirmNewPassword}
          onChange={(event) => auth.store.set({ confirmNewPassword: event.target.value, newPasswordError: null })}
        />
        {otherError ? (
          <div className="field-error" role="alert">
            {otherError}
          </div>
        ) : null}
        <Button type="submit" variant="secondary" fullWidth disabled={state.newPasswordSaving} aria-label="Update password">
          {state.newPasswordSaving ? <Placeholder className="placeholder-short" /> : 'Update password'}
        </Button>
        <Button variant="tertiary" fullWidth disabled={state.newPasswordSaving} onClick={() => void auth.leaveRecovery()}>
          Back to sign in
        </Button>
      </form>
    </main>
  );
}
