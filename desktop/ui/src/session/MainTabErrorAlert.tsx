import { Alert } from '../ui/Alert';
import { mainTabErrorText, mapSessionError } from './errorMapping';

export interface MainTabErrorAlertProps {
  lastStartError: string | null;
  sessionError: string | null | undefined;
}

export function MainTabErrorAlert({ lastStartError, sessionError }: MainTabErrorAlertProps) {
  const text = mainTabErrorText(lastStartError, sessionError);
  if (!text) return null;
  const mapped = mapSessionError(text);
  return <Alert kind="error" title={mapped.title} description={mapped.description} data-testid="start-error-alert" />;
}
