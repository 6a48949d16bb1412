import { useStore } from '../lib/useStore';
import { WINDOW_FIT_SCROLL_ATTR } from '../bridge/windowFit';
import { Button } from '../ui/Button';
import type { AuthController } from './authStore';

export function CheckEmailScreen({ auth }: { auth: AuthController }) {
  const state = useStore(auth.store);
  return (
    <main className="auth-screen" data-testid="check-email-screen" {...{ [WINDOW_FIT_SCROLL_ATTR]: '' }}>
      <div className="auth-card">
        <img src="/logo-icon.svg" alt="" className="auth-logo" width={48} height={48} />
        <div className="auth-heading">
          <h1 className="screen-heading">Check your email</h1>
          <p className="secondary-text">
            {state.emailSentKind === 'reset'
              ? 'If this email can receive password reset instructions, we sent them. Check your inbox and spam folder.'
              : 'If this email can receive a confirmation link, we sent one. Confirm your account, then sign in.'}
          </p>
        </div>
        <Button variant="secondary" fullWidth onClick={auth.backToSignInFromEmailSent}>
          Back to sign in
        </Button>
      </div>
    </main>
  );
}
