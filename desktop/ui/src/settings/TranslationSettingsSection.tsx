import type { ReactNode } from 'react';
import type { AppState } from '../api/types';
import { ListSelector } from './ListSelector';
import { MonitorControls } from './MonitorControls';
import {
  shownSourceLanguage,
  shownTargetLanguage,
  sourceLanguageOptions,
  targetLanguageOptions,
} from './languageLists';
import { TranslationModeCards } from './TranslationModeCards';
import type { TranslationSettings } from '../api/types';

export interface TranslationSettingsSectionProps {
  appState: AppState;
  inactive: boolean;
  onSave: (patch: Partial<TranslationSettings>) => void;
  // The personal-voice panel, shown under the translation mode.
  personalVoice: ReactNode;
}

export function TranslationSettingsSection({
  appState,
  inactive,
  onSave,
  personalVoice,
}: TranslationSettingsSectionProps) {
  return (
    <section
      className={`settings-section${inactive ? ' settings-inactive' : ''}`}
      aria-disabled={inactive || undefined}
      data-testid="translation-settings"
    >
      <div className="two-columns">
        <ListSelector
          label="Translate from:"
          value={shownSourceLanguage(appState)}
          options={sourceLanguageOptions(appState)}
          onChange={(value) => onSave({ fromLanguage: value })}
          testId="source-language"
        />
        <ListSelector
          label="Translate to:"
          value={shownTargetLanguage(appState)}
          options={targetLanguageOptions(appState)}
          onChange={(value) => onSave({ toLanguage: value })}
          testId="target-language"
        />
      </div>
      <TranslationModeCards
        latencyMode={appState.settings?.latencyMode}
        onChange={(mode) => onSave({ latencyMode: mode })}
      />
      <MonitorControls settings={appState.settings} onSave={onSave} />
      <div className="field">
        <span className="field-label">Personal voice:</span>
        {personalVoice}
      </div>
    </section>
  );
}
