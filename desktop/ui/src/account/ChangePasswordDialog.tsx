import { useState } from 'react';
import { errorMessage } from '../lib/errors';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Spinner } from '../ui/Spinner';
import { TextField } from '../ui/TextField';
import { showErrorToast, showSuccessToast } from '../ui/toasts';
import { CHANGE_PASSWORD_PATH, type AccountAnswer } from './accountRequests';
import { isPasswordTooShort, MIN_PASSWORD_LENGTH } from '../auth/passwordRule';
import { liveMessages, passwordProblem, type PasswordFields } from './passwordRules';

const EMPTY: PasswordFields = { current: '', next: '', confirmation: '' };

export interface ChangePasswordDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  send: (path: string, body?: Record<string, unknown>) => Promise<AccountAnswer>;
}

export function ChangePasswordDialog({ open, onOpenChange, send }: ChangePasswordDialogProps) {
  const [fields, setFields] = useState<PasswordFields>(EMPTY);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const messages = liveMessages(fields, error);
  const saveDisabled =
    sending || fields.current === '' || isPasswordTooShort(fields.next) || fields.next !== fields.confirmation;

  const close = () => {
    setFields(EMPTY);
    setError(null);
    onOpenChange(false);
  };
  const edit = (patch: Partial<PasswordFields>) => {
    setFields((current) => ({ ...current, ...patch }));
    setError(null);
  };

  async function save(): Promise<void> {
    const problem = passwordProblem(fields);
    if (problem) {
      setError(problem);
      return;
    }
    setSending(true);
    try {
      const answer = await send(CHANGE_PASSWORD_PATH, { currentPassword: fields.current, newPassword: fields.next });
      if (!answer.ok) {
        setError(answer.error);
        return;
      }
      close();
      showSuccessToast('Password updated', 'Your account is up to date');
    } catch (failure) {
      showErrorToast(errorMessage(failure) || 'Action failed', 'The action could not be completed');
    } finally {
      setSending(false);
    }
  }

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next && !sending) close();
      }}
      dismissible={!sending}
      showClose={!sending}
      title="Change password"
      description="Confirm your current password, then choose a new one"
      testId="change-password-dialog"
      footer={
        <>
          <Button variant="secondary" disabled={sending} onClick={close}>
            Cancel
          </Button>
          <Button variant="primary" disabled={saveDisabled} onClick={() => void save()} aria-label="Save password">
            {sending ? <Spinner label="Saving password" /> : 'Save password'}
          </Button>
        </>
      }
    >
      <form
        className="dialog-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (!saveDisabled) void save();
        }}
      >
        <TextField
          label="Current password:"
          type="password"
          autoComplete="current-password"
          value={fields.current}
          error={messages.current}
          onChange={(event) => edit({ current: event.target.value })}
        />
        <TextField
          label="New password:"
          type="password"
          autoComplete="new-password"
          minLength={MIN_PASSWORD_LENGTH}
          value={fields.next}
          error={messages.next.error ? messages.next.text : null}
          hint={messages.next.error ? undefined : messages.next.text}
          onChange={(event) => edit({ next: event.target.value })}
        />
        <TextField
          label="Confirm new password:"
          type="password"
          autoComplete="new-password"
          minLength={MIN_PASSWORD_LENGTH}
          value={fields.confirmation}
          error={messages.confirmation}
          onChange={(event) => edit({ confirmation: event.target.value })}
        />
        {messages.other ? (
          <div className="field-error" role="alert">
            {messages.other}
          </div>
        ) : null}
        <Button variant="plain" type="submit" hidden aria-hidden="true" tabIndex={-1} />
      </form>
    </Dialog>
  );
}
