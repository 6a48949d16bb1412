import { useState } from 'react';
import type { UserStatus } from '../api/types';
import { Icon } from '../ui/Icon';
import { sendAccountRequest, type AccountAnswer } from './accountRequests';
import { ChangePasswordDialog } from './ChangePasswordDialog';
import { DeleteAccountDialog } from './DeleteAccountDialog';
import { Button } from '../ui/Button';

export interface AccountScreenProps {
  userStatus: UserStatus | undefined;
  provider: string | null;
  onBack: () => void;
  onSignOut: () => void;
  deleteDialogOpen: boolean;
  onDeleteDialogOpen: (open: boolean) => void;
  onAccountDeleted: (message: string) => void;
  send?: (path: string, body?: Record<string, unknown>) => Promise<AccountAnswer>;
}

export function AccountScreen({
  userStatus,
  provider,
  onBack,
  onSignOut,
  deleteDialogOpen,
  onDeleteDialogOpen,
  onAccountDeleted,
  send = sendAccountRequest,
}: AccountScreenProps) {
  const [passwordOpen, setPasswordOpen] = useState(false);
  const signInProvider = provider ?? 'email';
  const email = typeof userStatus?.email === 'string' && userStatus.email !== '' ? userStatus.email : null;
  const deleteLink = (
    <Button variant="link" onClick={() => onDeleteDialogOpen(true)}>
      Delete account
    </Button>
  );
  return (
    <section className="account-screen" data-testid="account-screen">
      <div className="guide-header">
        <Button variant="tertiary" className="btn-square" aria-label="Back to main" onClick={onBack}>
          <Icon src="/icons/back.svg" size={24} />
        </Button>
        <div>
          <h1 className="guide-heading">Account</h1>
          <p className="secondary-text guide-subtitle">Your sign-in and account settings</p>
        </div>
      </div>
      <hr className="guide-divider" />
      <div className="account-row">
        <div>
          <div className="field-label">Account email:</div>
          <div className="account-email" data-testid="account-email">
            {email ?? 'Not signed in'}
          </div>
        </div>
        <Button variant="link" onClick={onSignOut}>
          Log out
        </Button>
      </div>
      {signInProvider === 'google' || signInProvider === 'email' ? <hr className="guide-divider" /> : null}
      {signInProvider === 'google' ? (
        <div className="account-credentials">
          <p className="secondary-text">Your account uses Google sign-in. Password is managed by Google.</p>
          {deleteLink}
        </div>
      ) : null}
      {signInProvider === 'email' ? (
        <div className="account-credentials account-actions">
          <Button variant="link" onClick={() => setPasswordOpen(true)}>
            Change password
          </Button>
          {deleteLink}
        </div>
      ) : null}
      <ChangePasswordDialog open={passwordOpen} onOpenChange={setPasswordOpen} send={send} />
      <DeleteAccountDialog
        open={deleteDialogOpen}
        onOpenChange={onDeleteDialogOpen}
        send={send}
        onDeleted={onAccountDeleted}
      />
    </section>
  );
}
