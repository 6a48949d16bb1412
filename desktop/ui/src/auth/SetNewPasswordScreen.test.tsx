import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { AuthController } from './authStore';
import { PASSWORD_TOO_SHORT } from './passwordRule';
import { SetNewPasswordScreen } from './SetNewPasswordScreen';

function fakeAuth(answer: string | null) {
  const auth = {
    updatePassword: vi.fn(async () => answer),
    signOut: vi.fn(async () => undefined),
  };
  return auth as unknown as AuthController & typeof auth;
}

describe('set-new-password screen', () => {
  it('shows the length rule in red for a short password, then what the service answered', async () => {
    const user = userEvent.setup();
    const auth = fakeAuth('New password should be different from the old password.');
    render(<SetNewPasswordScreen auth={auth} />);
    await user.type(screen.getByLabelText('New password:'), '1234567');
    await user.type(screen.getByLabelText('Confirm new password:'), '1234567{Enter}');
    expect(screen.getByText(PASSWORD_TOO_SHORT)).toHaveClass('field-error');
    expect(auth.updatePassword).not.toHaveBeenCalled();

    await user.type(screen.getByLabelText('New password:'), '8');
    expect(screen.getByText(PASSWORD_TOO_SHORT)).toHaveClass('field-hint');
    await user.type(screen.getByLabelText('Confirm new password:'), '8');
    await user.click(screen.getByRole('button', { name: 'Update password' }));
    expect(auth.updatePassword).toHaveBeenCalledWith('12345678', '12345678');
    expect(await screen.findByRole('alert')).toHaveTextContent('New password should be different from the old password.');
    expect(screen.getByRole('button', { name: 'Update password' })).toBeEnabled();
  });

  it('leaves recovery by signing out everywhere', async () => {
    const user = userEvent.setup();
    const auth = fakeAuth(null);
    render(<SetNewPasswordScreen auth={auth} />);
    await user.click(screen.getByRole('button', { name: 'Back to sign in' }));
    expect(auth.signOut).toHaveBeenCalledWith('recovery-left');
  });
});
