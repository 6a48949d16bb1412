import { useState } from 'react';
import type { TranslationSettings } from '../api/types';
import { Button } from '../ui/Button';

export const DEFAULT_MONITOR_VOLUME = 0.8;

// The backend keeps the level as 0..1; anything else it would refuse, so it is shown as the default.
export function shownMonitorVolume(settings: Partial<TranslationSettings> | undefined): number {
  const volume = settings?.monitorVolume;
  return typeof volume === 'number' && Number.isFinite(volume) && volume >= 0 && volume <= 1
    ? volume
    : DEFAULT_MONITOR_VOLUME;
}

export interface MonitorControlsProps {
  settings: Partial<TranslationSettings> | undefined;
  onSave: (patch: Partial<TranslationSettings>) => void;
}

export function MonitorControls({ settings, onSave }: MonitorControlsProps) {
  const on = settings?.monitorWhileBroadcasting === true;
  const saved = Math.round(shownMonitorVolume(settings) * 100);
  // The slider moves freely; the level is saved once the user lets go, not on every step.
  // While the user holds the slider its own value shows; otherwise the saved level.
  const [held, setHeld] = useState<number | null>(null);
  const draft = held ?? saved;
  const commit = () => {
    if (held !== null && held !== saved) onSave({ monitorVolume: held / 100 });
    setHeld(null);
  };
  return (
    <div className="field" data-testid="monitor-controls">
      <span className="field-label" id="monitor-label">
        Hear your broadcast:
      </span>
      <Button
        variant="plain"
        role="switch"
        aria-checked={on}
        aria-labelledby="monitor-label"
        className={`mode-card${on ? ' mode-card-selected' : ''}`}
        onClick={() => onSave({ monitorWhileBroadcasting: !on })}
      >
        <span className="mode-card-text">
          <span className="mode-card-title">{on ? 'On' : 'Off'}</span>
          <span className="mode-card-subtitle">Also play the translation on your Listen output while broadcasting</span>
        </span>
        <span className={`radio-mark${on ? ' radio-mark-on' : ''}`} aria-hidden="true" />
      </Button>
      <label className="monitor-volume">
        <span className="field-label">Monitor volume: {draft}%</span>
        <input
          type="range"
          min={0}
          max={100}
          step={5}
          value={draft}
          disabled={!on}
          aria-label="Monitor volume"
          onChange={(event) => setHeld(Number(event.target.value))}
          onPointerUp={commit}
          onKeyUp={commit}
          onBlur={commit}
        />
      </label>
    </div>
  );
}
