import { Alert } from '../ui/Alert';

export interface MicrophoneAlertProps {
  message: string | null;
  onOpenSettings: () => void;
}

export function MicrophoneAlert({ message, onOpenSettings }: MicrophoneAlertProps) {
  return (
    <Alert
      kind="error"
      title="Microphone access is required"
      description={
        message || 'Enable Tolkaris in System Settings > Privacy & Security > Microphone before starting test or broadcast'
      }
      data-testid="microphone-alert"
    >
      <button type="button" className="btn-link alert-action" onClick={onOpenSettings}>
        Open microphone settings
      </button>
    </Alert>
  );
}
