// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { parseRedirectAddress, type RedirectAddress } from './redirectAddress';

const NOTHING: RedirectAddress = { error: null, flow: null, tokens: null, code: null };
const TOKENS = { accessToken: 'a1', refreshToken: 'r1' };

describe('redirect address', () => {
  it.each<[string, string, string, Partial<RedirectAddress>]>([
    ['an empty address', '', '', {}],
    ['tokens in the fragment with their flow', '#access_token=a1&refresh_token=r1&type=recovery', '', { tokens: TOKENS, flow: 'recovery' }],
    ['tokens in the query', '', '?access_token=a1&refresh_token=r1', { tokens: TOKENS }],
    ['one token in the fragment, both in the query', '#access_token=x', '?access_token=a1&refresh_token=r1', { tokens: TOKENS }],
    ['one token on each side', '#access_token=a1', '?refresh_token=r1', {}],
    ['an authorisation code', '', '?code=c1&flow=google', { code: 'c1', flow: 'google' }],
    ['a code only counts in the query', '#code=c1', '', {}],
    ['query flow before fragment type', '#type=signup', '?flow=recovery&type=email_change', { flow: 'recovery' }],
    ['fragment type before query type', '#type=signup', '?type=email_change', { flow: 'signup' }],
    [
      'the error description before the error code',
      '#error=access_denied',
      '?error_description=Email+link+is+invalid+or+has+expired',
      { error: 'Email link is invalid or has expired' },
    ],
    ['a fragment error before a query error', '#error=from_fragment', '?error=from_query', { error: 'from_fragment' }],
    ['an empty error is none', '#error_description=', '?error=', {}],
    ['a fragment without its hash sign', 'access_token=a1&refresh_token=r1', '', { tokens: TOKENS }],
    ['encoded values', '#access_token=a%2B1&refresh_token=r%3D1', '', { tokens: { accessToken: 'a+1', refreshToken: 'r=1' } }],
  ])('%s', (_name, hash, search, expected) => {
    expect(parseRedirectAddress(hash, search)).toEqual({ ...NOTHING, ...expected });
  });
});
