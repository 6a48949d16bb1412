import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { App } from './App';

describe('App start-up inside the shell', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('keeps retrying a backend that does not start, then moves on to sign-in', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    let running = false;
    const bridge = installFakeBridge({
      ensure_backend_started: () => ({ running, managed: true, apiUrl: 'http://127.0.0.1:8790', message: '' }),
      backend_status: () => ({ running }),
      microphone_permission_status: () => 'authorized',
      check_virtual_microphone: () => true,
      'plugin:window|inner_size': () => ({ width: 560, height: 760 }),
      'plugin:window|scale_factor': () => 1,
      'plugin:window|current_monitor': () => null,
      'plugin:window|set_size': () => null,
    });
    render(<App />);
    expect(await screen.findByText('Starting Tolkaris…')).toBeInTheDocument();
    expect(screen.getByText('Tolkaris is retrying automatically. This can take a moment after an update.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Retry now' })).toBeInTheDocument();
    expect(screen.queryByText('Backend is not reachable')).not.toBeInTheDocument();
    running = true;
    expect(await screen.findByRole('heading', { name: 'Already have an account?' }, { timeout: 5000 })).toBeInTheDocument();
    expect(bridge.count('ensure_backend_started')).toBe(2);
  });
});
