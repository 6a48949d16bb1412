import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

function Broken({ failure }: { failure: unknown }): never {
  throw failure;
}

describe('error boundary', () => {
  it.each([
    [new Error('settings is undefined'), 'settings is undefined'],
    ['plain failure text', 'plain failure text'],
  ])('replaces the interface with the boot error for %s', (failure, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ErrorBoundary>
        <Broken failure={failure} />
      </ErrorBoundary>,
    );
    const boot = screen.getByRole('alert');
    expect(boot).toHaveTextContent(`Tolkaris could not start.${message}`);
    expect(boot).toHaveAttribute('data-tolkaris-boot-error', 'true');
  });
});
