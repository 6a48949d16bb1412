import { Button } from '../ui/Button';
import { LoadingAnimation } from '../ui/LoadingAnimation';

export interface BackendStartScreenProps {
  message: string;
  detail?: string | null;
  onRetry?: () => void;
}

export function BackendStartScreen({ message, detail, onRetry }: BackendStartScreenProps) {
  return (
    <main className="center-screen" data-testid="backend-start-screen">
      <LoadingAnimation size={80} />
      <p className="center-message">{message}</p>
      {detail ? <p className="center-detail">{detail}</p> : null}
      {onRetry ? (
        <Button variant="secondary" onClick={onRetry} className="center-button">
          Retry now
        </Button>
      ) : null}
    </main>
  );
}

export function BackendStartFor({ backendError, onRetry }: { backendError: string | null; onRetry: () => void }) {
  return backendError ? (
    <BackendStartScreen
      message="Starting Tolkaris…"
      detail="Tolkaris is retrying automatically. This can take a moment after an update."
      onRetry={onRetry}
    />
  ) : (
    <BackendStartScreen message="Loading Tolkaris…" />
  );
}
