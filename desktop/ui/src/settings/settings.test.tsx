import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { appStateFixture } from '../test/appStateFixture';
import {
  shownSourceLanguage,
  shownTargetLanguage,
  sourceLanguageOptions,
  targetLanguageOptions,
} from './languageLists';
import { settingsPatchFor } from './saveSettings';
import { TranslationModeCards } from './TranslationModeCards';

describe('language lists', () => {
  it('offer only Auto-detect and the current target with empty options', () => {
    const state = appStateFixture({
      settingsOptions: { sourceLanguages: [], languages: [] },
      settings: { fromLanguage: 'German', toLanguage: '', latencyMode: 'lab' },
    });
    expect(sourceLanguageOptions(state)).toEqual([{ value: 'Auto-detect', label: 'Auto-detect' }]);
    expect(targetLanguageOptions(state)).toEqual([{ value: 'English', label: 'English' }]);
    expect(shownSourceLanguage(state)).toBe('Auto-detect');
    expect(shownTargetLanguage(state)).toBe('English');
  });

  it('fall back to the target list for sources and keep an unknown target first', () => {
    const state = appStateFixture({
      settingsOptions: { languages: [{ value: 'German', label: 'Deutsch' }] },
      settings: { fromLanguage: 'German', toLanguage: 'Klingon', latencyMode: 'lab' },
    });
    expect(sourceLanguageOptions(state).map((o) => o.value)).toEqual(['Auto-detect', 'German']);
    expect(targetLanguageOptions(state).map((o) => o.value)).toEqual(['Klingon', 'German']);
    expect(shownSourceLanguage(state)).toBe('German');
    expect(shownTargetLanguage(state)).toBe('Klingon');
  });
});

describe('settings patch', () => {
  it.each([
    ['target equal to the source resets the source', { toLanguage: 'German' }, 'German', { toLanguage: 'German', fromLanguage: 'Auto-detect' }],
    ['a different target is sent alone', { toLanguage: 'French' }, 'German', { toLanguage: 'French' }],
    ['a source equal to the target is kept', { fromLanguage: 'English' }, 'German', { fromLanguage: 'English' }],
    ['auto-detect is never reset', { toLanguage: 'Auto-detect' }, 'Auto-detect', { toLanguage: 'Auto-detect' }],
    ['an empty value is saved as empty', { toLanguage: '' }, '', { toLanguage: '' }],
  ])('%s', (_name, patch, from, expected) => {
    expect(settingsPatchFor(patch, { fromLanguage: from })).toEqual(expected);
  });
});

describe('translation mode cards', () => {
  it.each([
    ['fast_interpreter', 'Faster'],
    ['lab', 'Higher quality'],
    ['something-else', 'Higher quality'],
    [undefined, 'Higher quality'],
  ])('latencyMode %s shows %s chosen', (latencyMode, title) => {
    render(<TranslationModeCards latencyMode={latencyMode} onChange={() => undefined} />);
    expect(screen.getByRole('radio', { checked: true })).toHaveTextContent(title);
  });

  it('saves the other mode when chosen', async () => {
    const onChange = vi.fn();
    render(<TranslationModeCards latencyMode="lab" onChange={onChange} />);
    await userEvent.click(screen.getByRole('radio', { name: /Faster/ }));
    expect(onChange).toHaveBeenCalledWith('fast_interpreter');
  });
});
