import { fireEvent, render, screen } from '@testing-library/react';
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
import { MonitorControls, shownMonitorVolume } from './MonitorControls';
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

describe('monitor controls', () => {
  it.each([
    [undefined, 0.8],
    [0, 0],
    [0.35, 0.35],
    [1, 1],
    [1.5, 0.8],
    [-0.1, 0.8],
    [Number.NaN, 0.8],
  ])('a stored level of %s shows as %s', (monitorVolume, shown) => {
    expect(shownMonitorVolume({ monitorVolume })).toBe(shown);
  });

  it('the switch saves the opposite of what is stored and shows its state', async () => {
    const onSave = vi.fn();
    const { rerender } = render(<MonitorControls settings={{ monitorWhileBroadcasting: false }} onSave={onSave} />);
    const toggle = screen.getByRole('switch', { name: 'Hear your broadcast:' });
    expect(toggle).toHaveAttribute('aria-checked', 'false');
    expect(screen.getByRole('slider', { name: 'Monitor volume' })).toBeDisabled();
    await userEvent.click(toggle);
    expect(onSave).toHaveBeenLastCalledWith({ monitorWhileBroadcasting: true });

    rerender(<MonitorControls settings={{ monitorWhileBroadcasting: true }} onSave={onSave} />);
    expect(toggle).toHaveAttribute('aria-checked', 'true');
    await userEvent.click(toggle);
    expect(onSave).toHaveBeenLastCalledWith({ monitorWhileBroadcasting: false });
  });

  it('the level is saved as 0..1 once the slider is let go, and not when it did not move', () => {
    const onSave = vi.fn();
    render(<MonitorControls settings={{ monitorWhileBroadcasting: true, monitorVolume: 0.8 }} onSave={onSave} />);
    const slider = screen.getByRole('slider', { name: 'Monitor volume' });
    fireEvent.pointerUp(slider);
    expect(onSave).not.toHaveBeenCalled();
    fireEvent.change(slider, { target: { value: '45' } });
    fireEvent.change(slider, { target: { value: '40' } });
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.getByText('Monitor volume: 40%')).toBeInTheDocument();
    fireEvent.pointerUp(slider);
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave).toHaveBeenCalledWith({ monitorVolume: 0.4 });
  });
});
