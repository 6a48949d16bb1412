import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { Store } from '../lib/store';
import { initialAuthState } from './authStore';
import type { AuthController, AuthState } from './authStore';
import { SignInScreen } from './SignInScreen';
import { shownAuthMessage } from './signInRules';

function fakeAuth(initial: Partial<AuthState> = {}) {
  const store = new Store<AuthState>({ ...initialAuthState(), authLoading: false, ...initial });
  const auth = {
    store,
    signInWithPassword: vi.fn(async () => undefined),
    signUp: vi.fn(async () => undefined),
    requestPasswordReset: vi.fn(async () => undefined),
    signInWithGoogle: vi.fn(async () => undefined),
  };
  return auth as unknown as AuthController & typeof auth;
}

describe('sign-in screen', () => {
  it('validates before signing in and shows field messages once tried', async () => {
    const user = userEvent.setup();
    const auth = fakeAuth();
    render(<SignInScreen auth={auth} />);
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(screen.getByText('Enter your email address')).toBeInTheDocument();
    expect(screen.getByText('Enter your password')).toBeInTheDocument();
    await user.type(screen.getByLabelText('Email:'), 'someone@nowhere');
    await user.type(screen.getByLabelText('Password:'), 'x{Enter}');
    expect(screen.getByText('Enter a valid email address')).toBeInTheDocument();
    expect(auth.signInWithPassword).not.toHaveBeenCalled();
    await user.type(screen.getByLabelText('Email:'), '.test{Enter}');
    expect(auth.signInWithPassword).toHaveBeenCalledTimes(1);
    expect(auth.signInWithPassword).toHaveBeenCalledWith('someone@nowhere.test', 'x');
  });

  it('refuses a 7-character password when creating an account', async () => {
    const user = userEvent.setup();
    const auth = fakeAuth();
    render(<SignInScreen auth={auth} />);
    await user.click(screen.getByRole('button', { name: 'Create an account' }));
    expect(screen.getByRole('heading', { name: 'Create your account' })).toBeInTheDocument();
    await user.type(screen.getByLabelText('Email:'), 'new@tolkaris.test');
    await user.type(screen.getByLabelText('Password:'), '1234567');
    await user.tab();
    expect(screen.getByText('Password must be at least 8 characters')).toHaveClass('field-error');
    await user.type(screen.getByLabelText('Confirm password:'), '1234567');
    await user.click(screen.getByRole('button', { name: 'Create an account' }));
    expect(screen.getByText('Confirm your password')).toBeInTheDocument();
    expect(auth.signUp).not.toHaveBeenCalled();
  });

  it('maps a wrong-password message and hides it once the user edits', async () => {
    const user = userEvent.setup();
    const auth = fakeAuth({ authMessage: 'Invalid login credentials' });
    render(<SignInScreen auth={auth} />);
    expect(screen.getByTestId('auth-error')).toHaveTextContent(
      'Incorrect email or password. If you just created an account, confirm your email first',
    );
    await user.type(screen.getByLabelText('Email:'), 'a');
    expect(screen.queryByTestId('auth-error')).not.toBeInTheDocument();
    expect(auth.store.get().authMessage).toBeNull();
  });

  it('switching to reset empties the fields and asks only for the e-mail', async () => {
    const user = userEvent.setup();
    const auth = fakeAuth();
    render(<SignInScreen auth={auth} />);
    await user.type(screen.getByLabelText('Email:'), 'typed@tolkaris.test');
    await user.type(screen.getByLabelText('Password:'), 'secret');
    await user.click(screen.getByRole('button', { name: 'Forgot password?' }));
    expect(screen.getByRole('heading', { name: 'Reset your password' })).toBeInTheDocument();
    expect(screen.queryByLabelText('Password:')).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: /Continue with Google/ })).not.toBeInTheDocument();
    expect(screen.getByLabelText('Email:')).toHaveValue('');
    await user.type(screen.getByLabelText('Email:'), 'typed@tolkaris.test{Enter}');
    expect(auth.requestPasswordReset).toHaveBeenCalledWith('typed@tolkaris.test');
  });
});

describe('shown auth message', () => {
  it.each([
    ['signin', 'Email not confirmed', 'Incorrect email or password. If you just created an account, confirm your email first'],
    ['signin', 'Your session expired. Sign in again', 'Your session expired. Sign in again'],
    ['signup', 'email rate limit exceeded', 'Too many email requests. Please wait a few minutes and try again.'],
    ['signup', 'Password should be at least 6 characters.', "We couldn't create your account. Please try again"],
    ['reset', 'Invalid login credentials', 'Invalid login credentials'],
  ] as const)('%s: %s', (mode, message, shown) => {
    expect(shownAuthMessage(mode, message)).toBe(shown);
  });
});
