import { Button } from '../ui/Button';

export const TRANSLATION_MODES = [
  { value: 'lab', title: 'Higher quality', badge: null, subtitle: 'Best for natural translation' },
  { value: 'fast_interpreter', title: 'Faster', badge: 'Risky', subtitle: 'Less accurate translation' },
] as const;

export function chosenTranslationMode(latencyMode: string | undefined): 'lab' | 'fast_interpreter' {
  return latencyMode === 'fast_interpreter' ? 'fast_interpreter' : 'lab';
}

export interface TranslationModeCardsProps {
  latencyMode: string | undefined;
  onChange: (mode: 'lab' | 'fast_interpreter') => void;
}

export function TranslationModeCards({ latencyMode, onChange }: TranslationModeCardsProps) {
  const chosen = chosenTranslationMode(latencyMode);
  return (
    <div className="field">
      <span className="field-label" id="translation-mode-label">
        Translation mode:
      </span>
      <div className="two-columns" role="radiogroup" aria-labelledby="translation-mode-label">
        {TRANSLATION_MODES.map((mode) => {
          const selected = chosen === mode.value;
          return (
            <Button
              variant="plain"
              className={`mode-card${selected ? ' mode-card-selected' : ''}`}
              key={mode.value}
              role="radio"
              aria-checked={selected}
              onClick={() => {
                if (!selected) onChange(mode.value);
              }}
            >
              <span className="mode-card-text">
                <span className="mode-card-title">
                  {mode.title}
                  {mode.badge ? <span className="mode-card-badge">{mode.badge}</span> : null}
                </span>
                <span className="mode-card-subtitle">{mode.subtitle}</span>
              </span>
              <span className={`radio-mark${selected ? ' radio-mark-on' : ''}`} aria-hidden="true" />
            </Button>
          );
        })}
      </div>
    </div>
  );
}
