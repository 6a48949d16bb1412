import { useState } from 'react';
import { errorMessage } from '../lib/errors';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Spinner } from '../ui/Spinner';
import { showErrorToast } from '../ui/toasts';
import { DELETE_ACCOUNT_PATH, type AccountAnswer } from './accountRequests';

export interface DeleteAccountDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  send: (path: string, body?: Record<string, unknown>) => Promise<AccountAnswer>;
  onDeleted: (message: string) => void;
}

export function DeleteAccountDialog({ open, onOpenChange, send, onDeleted }: DeleteAccountDialogProps) {
  const [sending, setSending] = useState(false);

  async function confirm(): Promise<void> {
    setSending(true);
    try {
      const answer = await send(DELETE_ACCOUNT_PATH);
      if (!answer.ok) {
        showErrorToast(answer.error, 'The action could not be completed');
        return;
      }
      onOpenChange(false);
      onDeleted(answer.message ?? 'Your account was deleted');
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
        if (!sending) onOpenChange(next);
      }}
      dismissible={!sending}
      showClose={!sending}
      title="Delete account?"
      description="Deleting your account is permanent. It removes your Tolkaris account and your saved personal voice, and cannot be undone."
      testId="delete-account-dialog"
      footer={
        <>
          <Button variant="secondary" disabled={sending} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="danger" disabled={sending} onClick={() => void confirm()} aria-label="Delete permanently">
            {sending ? <Spinner label="Deleting account" /> : 'Delete permanently'}
          </Button>
        </>
      }
    />
  );
}
