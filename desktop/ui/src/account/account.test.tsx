import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn(), loading: vi.fn(), dismiss: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

import { AccountScreen } from './AccountScreen';
import type { AccountAnswer } from './accountRequests';
import {
  CURRENT_PASSWORD_INCORRECT,
  ENTER_CURRENT_PASSWORD,
  liveMessages,
  NEW_PASSWORD_TOO_SHORT,
  passwordProblem,
  PASSWORDS_DIFFER,
} from './passwordRules';

describe('password rules', () => {
  it.each([
    [{ current: '', next: 'short', confirmation: 'other' }, ENTER_CURRENT_PASSWORD],
    [{ current: 'old', next: 'short', confirmation: 'other' }, NEW_PASSWORD_TOO_SHORT],
    [{ current: 'old', next: 'long enough', confirmation: 'long enougH' }, PASSWORDS_DIFFER],
    [{ current: 'old', next: 'long enough', confirmation: 'long enough' }, null],
    // Seven characters of which one needs two UTF-16 units count as eight.
    [{ current: 'old', next: 'abcdef😀', confirmation: 'abcdef😀' }, null],
  ])('checks %o in order', (fields, problem) => {
    expect(passwordProblem(fields)).toBe(problem);
  });

  it('puts the current-password errors under that field and others below the fields', () => {
    const fields = { current: 'x', next: 'seven77', confirmation: 's' };
    expect(liveMessages(fields, CURRENT_PASSWORD_INCORRECT)).toEqual({
      current: CURRENT_PASSWORD_INCORRECT,
      next: { text: NEW_PASSWORD_TOO_SHORT, error: true },
      confirmation: PASSWORDS_DIFFER,
      other: null,
    });
    expect(liveMessages({ current: '', next: '', confirmation: '' }, 'Too many requests')).toMatchObject({
      current: null,
      next: { text: 'Password must be at least 8 characters', error: false },
      other: 'Too many requests',
    });
  });
});

function renderAccount(send: (path: string, body?: Record<string, unknown>) => Promise<AccountAnswer>, provider: string | null = 'email') {
  const onAccountDeleted = vi.fn();
  function Harness() {
    const [deleteOpen, setDeleteOpen] = useState(false);
    return (
      <AccountScreen
        userStatus={{ email: 'demo@tolkaris.test' }}
        provider={provider}
        onBack={() => undefined}
        onSignOut={() => undefined}
        deleteDialogOpen={deleteOpen}
        onDeleteDialogOpen={setDeleteOpen}
        onAccountDeleted={onAccountDeleted}
        send={send}
      />
    );
  }
  render(<Harness />);
  return { onAccountDeleted };
}

describe('account screen', () => {
  it('shows the provider rules and "Not signed in" without an e-mail', () => {
    const { unmount } = render(
      <AccountScreen
        userStatus={{}}
        provider="google"
        onBack={() => undefined}
        onSignOut={() => undefined}
        deleteDialogOpen={false}
        onDeleteDialogOpen={() => undefined}
        onAccountDeleted={() => undefined}
      />,
    );
    expect(screen.getByTestId('account-email')).toHaveTextContent('Not signed in');
    expect(screen.getByText('Your account uses Google sign-in. Password is managed by Google.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Delete account' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Change password' })).not.toBeInTheDocument();
    unmount();
    render(
      <AccountScreen
        userStatus={{ email: 'a@b.test' }}
        provider="github"
        onBack={() => undefined}
        onSignOut={() => undefined}
        deleteDialogOpen={false}
        onDeleteDialogOpen={() => undefined}
        onAccountDeleted={() => undefined}
      />,
    );
    expect(screen.queryByRole('button', { name: 'Delete account' })).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Change password' })).not.toBeInTheDocument();
  });

  it('keeps the fields after a wrong current password and closes after a right one', async () => {
    const user = userEvent.setup({ delay: null });
    const send = vi
      .fn<(path: string, body?: Record<string, unknown>) => Promise<AccountAnswer>>()
      .mockResolvedValueOnce({ ok: false, error: CURRENT_PASSWORD_INCORRECT })
      .mockResolvedValueOnce({ ok: true, message: null });
    renderAccount(send);
    await user.click(screen.getByRole('button', { name: 'Change password' }));
    const dialog = within(screen.getByTestId('change-password-dialog'));
    const save = dialog.getByRole('button', { name: 'Save password' });
    await user.type(dialog.getByLabelText('Current password:'), 'wrong-one');
    await user.type(dialog.getByLabelText('New password:'), 'seven77');
    expect(dialog.getByText(NEW_PASSWORD_TOO_SHORT)).toBeInTheDocument();
    expect(save).toBeDisabled();
    await user.type(dialog.getByLabelText('New password:'), '7');
    await user.type(dialog.getByLabelText('Confirm new password:'), 'seven777x');
    expect(dialog.getByText(PASSWORDS_DIFFER)).toBeInTheDocument();
    expect(save).toBeDisabled();
    await user.clear(dialog.getByLabelText('Confirm new password:'));
    await user.type(dialog.getByLabelText('Confirm new password:'), 'seven777');
    await user.click(save);

    expect(send).toHaveBeenCalledWith('/api/account/change-password', { currentPassword: 'wrong-one', newPassword: 'seven777' });
    const current = dialog.getByLabelText('Current password:');
    // The answer arrives after the click; the dialog shows it on its next render.
    await waitFor(() => expect(current).toHaveAttribute('aria-invalid', 'true'));
    expect(current).toHaveAccessibleDescription(CURRENT_PASSWORD_INCORRECT);
    expect(current).toHaveValue('wrong-one');
    expect(dialog.getByLabelText('New password:')).toHaveValue('seven777');

    await user.clear(current);
    expect(current).not.toHaveAttribute('aria-invalid');
    await user.type(current, 'right-one');
    await waitFor(() => expect(save).toBeEnabled());
    await user.click(save);
    await waitFor(() => expect(screen.queryByTestId('change-password-dialog')).not.toBeInTheDocument());
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('Password updated', { description: 'Your account is up to date' }));
    await user.click(screen.getByRole('button', { name: 'Change password' }));
    expect(screen.getByLabelText('Current password:')).toHaveValue('');
  });

  it('keeps the delete dialog open on a refusal and hands the default message on', async () => {
    const user = userEvent.setup({ delay: null });
    const send = vi
      .fn<(path: string) => Promise<AccountAnswer>>()
      .mockResolvedValueOnce({ ok: false, error: 'Action failed (503)' })
      .mockResolvedValueOnce({ ok: true, message: null });
    const { onAccountDeleted } = renderAccount(send);
    await user.click(screen.getByRole('button', { name: 'Delete account' }));
    await user.click(screen.getByRole('button', { name: 'Delete permanently' }));
    await waitFor(() =>
      expect(toast.error).toHaveBeenCalledWith('Action failed (503)', { description: 'The action could not be completed' }),
    );
    expect(screen.getByTestId('delete-account-dialog')).toBeInTheDocument();
    // The button is disabled while the refused request is out; it comes back once the answer is shown.
    const confirm = screen.getByRole('button', { name: 'Delete permanently' });
    await waitFor(() => expect(confirm).toBeEnabled());
    await user.click(confirm);
    await waitFor(() => expect(onAccountDeleted).toHaveBeenCalledWith('Your account was deleted'));
    expect(send).toHaveBeenLastCalledWith('/api/account/delete');
    expect(send).toHaveBeenCalledTimes(2);
    await waitFor(() => expect(screen.queryByTestId('delete-account-dialog')).not.toBeInTheDocument());
  });
});
