import type { AppState } from '../api/types';
import { PersonalVoicePanel } from '../voice/PersonalVoicePanel';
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
  refreshAppState: () => Promise<AppState | null>;
  openCreatorSignal: number;
}

export function TranslationSettingsSection({
  appState,
  inactive,
  onSave,
  refreshAppState,
  openCreatorSignal,
}: TranslationSettingsSectionProps) {
  const targetOptions = targetLanguageOptions(appState);
  const target = shownTargetLanguage(appState);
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
          value={target}
          options={targetOptions}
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
        <PersonalVoicePanel
          customVoice={appState.customVoice}
          targetLanguage={target}
          languageOptions={targetOptions}
          refreshAppState={refreshAppState}
          openCreatorSignal={openCreatorSignal}
        />
      </div>
    </section>
  );
}
