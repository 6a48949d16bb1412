import { Component, type ErrorInfo, type ReactNode } from 'react';
import { BootError } from './BootError';

interface State {
  error: unknown;
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Tolkaris render failed', error, info.componentStack);
  }

  override render(): ReactNode {
    if (this.state.failed) return <BootError error={this.state.error} />;
    return this.props.children;
  }
}
