import { useEffect, useState } from 'react';
import type { AppState } from '../api/types';
import { Alert } from '../ui/Alert';
import { Icon } from '../ui/Icon';
import { Placeholder } from '../ui/Placeholder';
import { ListSelector } from '../settings/ListSelector';
import { shownSourceLanguage, shownTargetLanguage, targetLanguageOptions } from '../settings/languageLists';
import { formatElapsed } from './elapsed';
import { TranscriptExport } from './TranscriptExport';
import { noteSessionSeen } from './transcriptExport';
import { TranslationLog } from './TranslationLog';
import { Button } from '../ui/Button';

export interface SessionScreenProps {
  appState: AppState;
  stopping: boolean;
  onFinish: () => void;
  onTargetLanguage: (value: string) => void;
}

function useElapsedSeconds(frozen: boolean): number {
  const [startedAt] = useState(() => Date.now());
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (frozen) return undefined;
    const timer = setInterval(() => {
      setSeconds(Math.floor((Date.now() - startedAt) / 1000));
    }, 500);
    return () => clearInterval(timer);
  }, [frozen, startedAt]);
  return seconds;
}

// "2.4 s behind", and while the translation plays faster to catch up, that it does.
export function lagText(behindMs: number | undefined, playbackRate: number | undefined): string | null {
  if (behindMs === undefined || !Number.isFinite(behindMs) || behindMs < 100) return null;
  const behind = `${(behindMs / 1000).toFixed(1)} s behind`;
  return playbackRate !== undefined && playbackRate > 1 ? `${behind} · speeding up` : behind;
}

export function SessionScreen({ appState, stopping, onFinish, onTargetLanguage }: SessionScreenProps) {
  const broadcast = appState.previewState === 'broadcasting';
  const seconds = useElapsedSeconds(stopping);
  const warning = appState.sessionStatus?.warning;
  const running = appState.sessionStatus?.running === true;
  const reconnecting = running && appState.sessionStatus.reconnecting === true;
  const lag = running ? lagText(appState.sessionStatus.behindMs, appState.sessionStatus.playbackRate) : null;
  const monitoring = running && broadcast && appState.sessionStatus.monitoring === true;
  const monitorWarning = running && broadcast ? appState.sessionStatus.monitorWarning : undefined;
  useEffect(() => noteSessionSeen(), []);
  return (
    <main className="session-screen" data-testid="session-screen">
      <div className="session-top">
        <div className="session-heading-row">
          <h1 className="session-heading">{broadcast ? 'Broadcast' : 'Listen'}</h1>
          <span className="session-from">
            From: <span className="session-from-value">{shownSourceLanguage(appState)}</span>
          </span>
        </div>
        <div className="session-info">
          <Icon src="/icons/info.svg" size={20} />
          <span>
            {broadcast
              ? 'Only your listeners can hear the translation'
              : 'Translation is played locally and not shared with others'}
          </span>
        </div>
        <div className="two-columns session-controls">
          <ListSelector
            label="Translate to:"
            value={shownTargetLanguage(appState)}
            options={targetLanguageOptions(appState)}
            onChange={onTargetLanguage}
            testId="session-target-language"
          />
          <div className="elapsed-box" aria-label="Elapsed time" data-testid="elapsed">
            {formatElapsed(seconds)}
          </div>
        </div>
        <Button
          variant="primary"
          fullWidth
          className="finish-button"
          onClick={onFinish}
          disabled={stopping}
        >
          {stopping ? (
            <Placeholder className="placeholder-short" />
          ) : (
            <>
              <Icon src="/icons/stop.svg" size={20} />
              Finish
            </>
          )}
        </Button>
        {reconnecting ? (
          <div className="session-reconnecting" role="status" data-testid="session-reconnecting">
            Reconnecting…
          </div>
        ) : null}
        {lag ? (
          <div className="session-lag" role="status" aria-label="Translation delay" data-testid="session-lag">
            {lag}
          </div>
        ) : null}
        {monitoring ? (
          <div className="session-monitoring" role="status" data-testid="session-monitoring">
            Monitoring on: you hear the translation too
          </div>
        ) : null}
        {monitorWarning ? <Alert kind="info" title="Monitoring" description={monitorWarning} /> : null}
        {warning ? <Alert kind="info" title="No speech detected" description={warning} /> : null}
        <TranscriptExport />
        <div className="divider" />
      </div>
      <div className="session-log-scroll">
        <TranslationLog log={appState.translationLog} />
      </div>
    </main>
  );
}
