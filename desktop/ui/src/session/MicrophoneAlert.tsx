import { Alert } from '../ui/Alert';
import { MICROPHONE_SETTINGS_PATH } from './microphonePermission';
import { Button } from '../ui/Button';

export interface MicrophoneAlertProps {
  message: string | null;
  onOpenSettings: () => void;
}

export function MicrophoneAlert({ message, onOpenSettings }: MicrophoneAlertProps) {
  return (
    <Alert
      kind="error"
      title="Microphone access is required"
      description={message || `Enable Tolkaris in ${MICROPHONE_SETTINGS_PATH} before starting test or broadcast`}
      data-testid="microphone-alert"
    >
      <Button variant="link" className="alert-action" onClick={onOpenSettings}>
        Open microphone settings
      </Button>
    </Alert>
  );
}
