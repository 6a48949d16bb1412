import type { Session } from '@supabase/auth-js';

export type AuthResult<T> = Promise<{ data: T; error: { message: string } | null }>;

// The part of the identity client that the auth controller uses; tests put a scripted client behind it.
export interface IdentityClient {
  signInWithPassword(credentials: { email: string; password: string }): AuthResult<{ session: Session | null }>;
  signUp(credentials: {
    email: string;
    password: string;
    options?: { emailRedirectTo?: string };
  }): AuthResult<{ session: Session | null; user: unknown }>;
  signInWithOAuth(credentials: {
    provider: 'google';
    options?: { redirectTo?: string; skipBrowserRedirect?: boolean };
  }): AuthResult<{ url: string | null }>;
  resetPasswordForEmail(email: string, options?: { redirectTo?: string }): AuthResult<unknown>;
  setSession(tokens: { access_token: string; refresh_token: string }): AuthResult<{ session: Session | null }>;
  exchangeCodeForSession(code: string): AuthResult<{ session: Session | null }>;
  getSession(): AuthResult<{ session: Session | null }>;
  refreshSession(): AuthResult<{ session: Session | null }>;
  getUser(jwt?: string): AuthResult<{ user: unknown }>;
  updateUser(attributes: { password: string }): AuthResult<unknown>;
  signOut(options?: { scope?: 'global' | 'local' | 'others' }): Promise<{ error: { message: string } | null }>;
  onAuthStateChange(callback: (event: string, session: Session | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
}
