import { describe, expect, it } from 'vitest';
import { SUPABASE_URL } from '../config';
import { externalActionTexts } from './externalActions';

describe('external-action toast texts', () => {
  it.each([
    ['https://accounts.google.com/o/oauth2/v2/auth?client_id=x', 'Continue sign-in in your browser'],
    [`${SUPABASE_URL}/auth/v1/authorize?provider=google`, 'Continue sign-in in your browser'],
    ['https://vb-audio.com/Cable/', 'Continue in your browser'],
    ['https://example.test/?next=https://accounts.google.com/', 'Continue in your browser'],
  ])('%s', (url, title) => {
    expect(externalActionTexts(url).title).toBe(title);
  });
});
