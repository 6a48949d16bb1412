import { useState, type FormEvent } from 'react';
import { siteAddress } from '../config';
import { useStore } from '../lib/useStore';
import { openExternal } from '../bridge/openExternal';
import { WINDOW_FIT_SCROLL_ATTR } from '../bridge/windowFit';
import { Alert } from '../ui/Alert';
import { Button } from '../ui/Button';
import { Placeholder } from '../ui/Placeholder';
import { TextField } from '../ui/TextField';
import type { AuthController } from './authStore';
import { GoogleMark } from './GoogleMark';
import { PASSWORD_TOO_SHORT } from './passwordRule';
import {
  confirmPasswordError,
  emailError,
  MODE_TEXT,
  passwordError,
  shownAuthMessage,
  type SignInMode,
} from './signInRules';

interface Touched {
  email: boolean;
  password: boolean;
  confirm: boolean;
}

const UNTOUCHED: Touched = { email: false, password: false, confirm: false };

function openLegal(path: string): void {
  openExternal(siteAddress(path), false).catch((error: unknown) => console.error('Failed to open link', error));
}

export function SignInScreen({ auth }: { auth: AuthController }) {
  const state = useStore(auth.store);
  const [mode, setMode] = useState<SignInMode>('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [touched, setTouched] = useState<Touched>(UNTOUCHED);
  const [edited, setEdited] = useState(false);

  const text = MODE_TEXT[mode];
  const message = edited ? null : shownAuthMessage(mode, state.authMessage);
  const emailInvalid = emailError(email);
  const passwordInvalid = passwordError(mode, password);
  const confirmInvalid = mode === 'signup' ? confirmPasswordError(password, confirm) : null;

  const switchMode = (next: SignInMode) => {
    setMode(next);
    setTouched(UNTOUCHED);
    setConfirm('');
    setEmail('');
    setPassword('');
    setEdited(true);
  };

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (state.authBusy) return;
    setEdited(false);
    if (mode === 'reset') {
      setTouched((t) => ({ ...t, email: true }));
      if (!emailInvalid) void auth.requestPasswordReset(email);
      return;
    }
    setTouched({ email: true, password: true, confirm: true });
    if (emailInvalid || passwordInvalid || confirmInvalid) return;
    void (mode === 'signin' ? auth.signInWithPassword(email, password) : auth.signUp(email, password));
  };

  return (
    <main className="auth-screen" data-testid="sign-in-screen" {...{ [WINDOW_FIT_SCROLL_ATTR]: '' }}>
      <form className="auth-card" onSubmit={submit} noValidate>
        <img src="/logo-icon.svg" alt="" className="auth-logo" width={48} height={48} />
        <div className="auth-heading">
          <h1 className="screen-heading">{text.heading}</h1>
          <p className="secondary-text">{text.text}</p>
        </div>
        {message ? <Alert kind="error" description={message} data-testid="auth-error" /> : null}
        {mode !== 'reset' ? (
          <>
            <Button
              variant="secondary"
              fullWidth
              disabled={state.authBusy}
              onClick={() => {
                setEdited(true);
                void auth.signInWithGoogle();
              }}
            >
              <GoogleMark />
              Continue with Google
            </Button>
            <div className="or-divider">
              <span>or</span>
            </div>
          </>
        ) : null}
        <TextField
          label="Email:"
          type="email"
          inputMode="email"
          autoComplete="email"
          name="email"
          value={email}
          error={touched.email ? emailInvalid : null}
          onChange={(event) => {
            setEdited(true);
            setEmail(event.target.value);
            auth.store.set({ authMessage: null });
          }}
          onBlur={() => setTouched((t) => ({ ...t, email: true }))}
        />
        {mode !== 'reset' ? (
          <TextField
            label="Password:"
            type="password"
            autoComplete={mode === 'signin' ? 'current-password' : 'new-password'}
            name="password"
            value={password}
            error={touched.password ? passwordInvalid : null}
            hint={mode === 'signup' ? PASSWORD_TOO_SHORT : undefined}
            labelAside={
              mode === 'signin' ? (
                <Button variant="link" className="field-aside" onClick={() => switchMode('reset')}>
                  Forgot password?
                </Button>
              ) : undefined
            }
            onChange={(event) => {
              setEdited(true);
              setPassword(event.target.value);
              auth.store.set({ authMessage: null });
            }}
            onBlur={() => setTouched((t) => ({ ...t, password: true }))}
          />
        ) : null}
        {mode === 'signup' ? (
          <TextField
            label="Confirm password:"
            type="password"
            autoComplete="new-password"
            name="confirm-password"
            value={confirm}
            error={touched.confirm ? confirmInvalid : null}
            onChange={(event) => {
              setEdited(true);
              setConfirm(event.target.value);
            }}
            onBlur={() => setTouched((t) => ({ ...t, confirm: true }))}
          />
        ) : null}
        <Button
          type="submit"
          variant="primary"
          fullWidth
          disabled={state.authBusy}
          aria-label={text.submit}
          aria-busy={state.authBusy || undefined}
        >
          {state.authBusy ? <Placeholder className="placeholder-short" /> : text.submit}
        </Button>
        {mode === 'reset' ? (
          <Button variant="tertiary" fullWidth onClick={() => switchMode('signin')}>
            Back to sign in
          </Button>
        ) : mode === 'signin' ? (
          <Button variant="tertiary" fullWidth onClick={() => switchMode('signup')}>
            Create an account
          </Button>
        ) : (
          <Button variant="tertiary" fullWidth onClick={() => switchMode('signin')}>
            I already have an account
          </Button>
        )}
        <div className="auth-legal">
          By continuing, you agree to our{' '}
          <Button variant="link" onClick={() => openLegal('/terms-conditions/')}>
            Terms &amp; Conditions
          </Button>{' '}
          and{' '}
          <Button variant="link" onClick={() => openLegal('/privacy-policy')}>
            Privacy Policy
          </Button>
        </div>
      </form>
    </main>
  );
}
