import { Icon } from '../ui/Icon';
import { Placeholder } from '../ui/Placeholder';
import type { SessionStarting } from '../state/uiState';
import { Button } from '../ui/Button';

export interface StartButtonsProps {
  sessionStarting: SessionStarting;
  microphoneBlocked: boolean;
  voiceReady: boolean;
  virtualMicrophoneInstalled: boolean | null;
  onListen: () => void;
  onBroadcast: () => void;
}

export function startButtonsDisabled(props: Omit<StartButtonsProps, 'onListen' | 'onBroadcast'>) {
  const both = props.sessionStarting !== null || props.microphoneBlocked || !props.voiceReady;
  return { listen: both, broadcast: both || props.virtualMicrophoneInstalled === false };
}

export function StartButtons(props: StartButtonsProps) {
  const disabled = startButtonsDisabled(props);
  const preparing = (
    <span className="start-button-text">
      <Placeholder className="placeholder-short" />
      <span className="start-button-sub">Preparing audio...</span>
    </span>
  );
  return (
    <div className="start-buttons">
      <Button
        variant="secondary"
        className="start-button"
        disabled={disabled.listen}
        onClick={props.onListen}
        data-testid="start-listen"
      >
        {props.sessionStarting === 'testing' ? (
          preparing
        ) : (
          <span className="start-button-text">
            <span className="start-button-title">Listen</span>
            <span className="start-button-sub">Only you hear the translation</span>
          </span>
        )}
      </Button>
      <Button
        variant="primary"
        className="start-button"
        disabled={disabled.broadcast}
        onClick={props.onBroadcast}
        data-testid="start-broadcast"
      >
        {props.sessionStarting === 'broadcasting' ? (
          preparing
        ) : (
          <span className="start-button-text">
            <span className="start-button-title">
              <Icon src="/icons/broadcast_start.svg" size={20} />
              Broadcast
            </span>
            <span className="start-button-sub">Send translation to other apps</span>
          </span>
        )}
      </Button>
    </div>
  );
}
