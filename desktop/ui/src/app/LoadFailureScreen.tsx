import { Button } from '../ui/Button';

export interface LoadFailureScreenProps {
  message: string | null;
  onRefresh: () => void;
}

export function LoadFailureScreen({ message, onRefresh }: LoadFailureScreenProps) {
  return (
    <main className="center-screen" data-testid="load-failure-screen">
      <div className="center-column">
        <h1 className="screen-heading">Tolkaris could not load</h1>
        <p className="secondary-text">{message || 'Something went wrong while loading the app'}</p>
        <Button variant="secondary" fullWidth onClick={onRefresh}>
          Refresh
        </Button>
      </div>
    </main>
  );
}
