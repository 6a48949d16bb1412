import { render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const toast = vi.hoisted(() => ({
  success: vi.fn(),
  error: vi.fn(),
  info: vi.fn(),
  warning: vi.fn(),
  loading: vi.fn(),
  dismiss: vi.fn(),
}));
vi.mock('sonner', () => ({ toast }));

import { ApiError, type Endpoints } from '../api/endpoints';
import type { AppState } from '../api/types';
import { initialUiState, uiStore } from '../state/uiState';
import { AppStateStore } from '../state/appStateStore';
import { appStateFixture } from '../test/appStateFixture';
import { installFakeBridge } from '../test/fakeBridge';
import { mapSessionError } from './errorMapping';
import { formatElapsed } from './elapsed';
import { MainTabErrorAlert } from './MainTabErrorAlert';
import { ensureMicrophonePermission, MICROPHONE_BLOCKED, MICROPHONE_SETTINGS_PATH } from './microphonePermission';
import { createSessionActions } from './sessionActions';
import { StartButtons, startButtonsDisabled } from './StartButtons';
import { SessionScreen } from './SessionScreen';
import { formatLatency, TranslationLog } from './TranslationLog';

describe('session error mapping', () => {
  it.each([
    ['No speech detected for 60 seconds', 'Session stopped because no speech was detected'],
    ['Maximum session time reached', 'Session time limit reached'],
    ['Could not verify your account. Try again.', 'Account status could not be verified'],
    ['Account status could not be loaded', 'Account status could not be verified'],
    ['Personal voice is not ready', 'Personal voice is not ready yet'],
    ['Translation engine stopped unexpectedly', 'Translation stopped'],
    ['Broadcast requires VB-Cable.', 'Translation could not be started'],
  ])('%s', (message, title) => {
    expect(mapSessionError(message).title).toBe(title);
  });

  it('describes an unknown failure by its own text, or asks to try again when empty', () => {
    expect(mapSessionError('Failed to fetch')).toEqual({ title: 'Translation could not be started', description: 'Failed to fetch' });
    expect(mapSessionError('')).toEqual({ title: 'Translation could not be started', description: 'Try again in a moment' });
  });

  it('leaves microphone problems to their own alert', () => {
    const { rerender } = render(<MainTabErrorAlert lastStartError="Microphone access is blocked" sessionError="No speech detected" />);
    expect(screen.getByRole('alert')).toHaveTextContent('Session stopped because no speech was detected');
    rerender(<MainTabErrorAlert lastStartError={null} sessionError="Microphone access was lost" />);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('translation log', () => {
  it('shows only translated entries, newest first, with captions and times', () => {
    render(
      <TranslationLog
        log={[
          { id: 'spoken-1', type: 'spoken', timestamp: '00:01', text: 'Hallo' },
          { id: 'translated-2', type: 'translated', timestamp: '00:02', text: 'Hello' },
          { id: 'spoken-3', type: 'spoken', timestamp: '00:05', text: 'Wie geht es' },
          { id: 'translated-4', type: 'translated', timestamp: '00:06', text: 'How are you' },
        ]}
      />,
    );
    const entries = screen.getAllByTestId('translation-log-entry');
    expect(entries.map((entry) => entry.textContent)).toEqual([
      'Latest translation00:06How are you',
      'Translation00:02Hello',
    ]);
    expect(screen.queryByText('Hallo')).not.toBeInTheDocument();
  });

  it('shows the delay of a translation beside its time, and nothing where it is not known', () => {
    render(
      <TranslationLog
        log={[
          { id: 'translated-1', type: 'translated', timestamp: '00:02', text: 'Hello', latencyMs: 1234 },
          { id: 'translated-2', type: 'translated', timestamp: '00:06', text: 'How are you' },
        ]}
      />,
    );
    const [latest, older] = screen.getAllByTestId('translation-log-entry');
    expect(within(latest).queryByTestId('log-entry-latency')).not.toBeInTheDocument();
    expect(within(older).getByTestId('log-entry-latency')).toHaveTextContent('1.2 s');
    expect(older.textContent).toBe('Translation00:021.2 sHello');
    // The time keeps its own element and text.
    expect(older.querySelector('.log-entry-time')?.textContent).toBe('00:02');
  });

  it.each([
    [1234, '1.2 s'],
    [0, '0.0 s'],
    [950, '0.9 s'],
    [-5, null],
    [Number.NaN, null],
    [undefined, null],
  ])('a delay of %s ms reads %s', (ms, text) => {
    expect(formatLatency(ms)).toBe(text);
  });

  it('invites the user to speak while empty', () => {
    render(<TranslationLog log={[{ id: 's', type: 'spoken', timestamp: '00:01', text: 'x' }]} />);
    expect(screen.getByText('Translation will appear here when you start speaking')).toBeInTheDocument();
  });

  it.each([
    [0, '00:00'],
    [65, '01:05'],
    [6000, '100:00'],
  ])('elapsed %i s reads %s', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });
});

describe('session screen', () => {
  const running = { running: true, ready: true, mode: 'testing', error: null, warning: null };
  const screenWith = (sessionStatus: AppState['sessionStatus']) => (
    <SessionScreen
      appState={appStateFixture({ previewState: 'testing', sessionStatus })}
      stopping={false}
      onFinish={() => {}}
      onTargetLanguage={() => {}}
    />
  );

  it.each([
    ['a broadcast with its monitor playing', 'broadcasting', { monitoring: true }, true, null],
    ['a broadcast whose monitor lost its device', 'broadcasting', { monitorWarning: 'Monitoring stopped: gone' }, false,
      'Monitoring stopped: gone'],
    ['a broadcast without monitoring', 'broadcasting', {}, false, null],
    ['a stopped broadcast', 'broadcasting', { running: false, monitoring: true, monitorWarning: 'x' }, false, null],
    ['a Listen session', 'testing', { monitoring: true }, false, null],
  ])('%s: monitoring line and warning', (_name, previewState, change, line, warning) => {
    render(
      <SessionScreen
        appState={appStateFixture({ previewState, sessionStatus: { ...running, mode: previewState, ...change } })}
        stopping={false}
        onFinish={() => {}}
        onTargetLanguage={() => {}}
      />,
    );
    expect(screen.queryByTestId('session-monitoring') !== null).toBe(line);
    if (warning) expect(screen.getByText(warning)).toBeInTheDocument();
    else expect(screen.queryByText('Monitoring')).not.toBeInTheDocument();
    expect(screen.queryByText('No speech detected')).not.toBeInTheDocument();
  });

  it('says "Reconnecting…" only while a running session re-establishes recognition', () => {
    const { rerender } = render(screenWith({ ...running, reconnecting: true }));
    expect(screen.getByRole('status')).toHaveTextContent('Reconnecting…');
    rerender(screenWith({ ...running, reconnecting: false }));
    expect(screen.queryByText('Reconnecting…')).not.toBeInTheDocument();
    rerender(screenWith(running));
    expect(screen.queryByText('Reconnecting…')).not.toBeInTheDocument();
    rerender(screenWith({ ...running, running: false, reconnecting: true }));
    expect(screen.queryByText('Reconnecting…')).not.toBeInTheDocument();
  });
});

describe('start buttons', () => {
  const base = { sessionStarting: null, microphoneBlocked: false, voiceReady: true, virtualMicrophoneInstalled: null };

  it.each([
    ['all clear (virtual microphone unknown)', {}, { listen: false, broadcast: false }],
    ['a start under way', { sessionStarting: 'testing' as const }, { listen: true, broadcast: true }],
    ['microphone blocked', { microphoneBlocked: true }, { listen: true, broadcast: true }],
    ['no ready personal voice', { voiceReady: false }, { listen: true, broadcast: true }],
    ['virtual microphone missing', { virtualMicrophoneInstalled: false }, { listen: false, broadcast: true }],
  ])('%s', (_name, change, expected) => {
    expect(startButtonsDisabled({ ...base, ...change })).toEqual(expected);
  });

  it('shows "Preparing audio..." on the button of the mode being started', () => {
    render(<StartButtons {...base} sessionStarting="broadcasting" onListen={() => undefined} onBroadcast={() => undefined} />);
    expect(within(screen.getByTestId('start-broadcast')).getByText('Preparing audio...')).toBeInTheDocument();
    expect(within(screen.getByTestId('start-listen')).getByText('Only you hear the translation')).toBeInTheDocument();
  });
});

function api(overrides: Partial<Endpoints> = {}): Endpoints {
  return {
    getAppState: vi.fn(async () => appStateFixture()),
    updateSettings: vi.fn(async () => ({ ...appStateFixture().settings })),
    setCustomVoiceEnabled: vi.fn(async () => ({})),
    deleteCustomVoice: vi.fn(async () => ({})),
    startTestSession: vi.fn(async () => appStateFixture({ previewState: 'testing' })),
    startBroadcastSession: vi.fn(async () => appStateFixture({ previewState: 'broadcasting' })),
    stopSession: vi.fn(async () => appStateFixture()),
    refreshAudioDevices: vi.fn(async () => ({})),
    getLiveState: vi.fn(async () => ({ sessionStatus: appStateFixture().sessionStatus, translationLog: [] })),
    ...overrides,
  };
}

async function actionsWith(endpoints: Endpoints, mic: () => Promise<void> = async () => undefined) {
  const store = new AppStateStore(endpoints);
  store.setEnabled(true);
  await vi.waitFor(() => expect(store.appState).not.toBeNull());
  uiStore.set({ ...initialUiState(), backendReady: true });
  const actions = createSessionActions({
    ui: uiStore,
    appState: store,
    ensureBackendReady: vi.fn(async () => true),
    ensureMicrophonePermission: mic,
    userId: () => 'user-1',
  });
  return { store, actions };
}

describe('session actions', () => {
  beforeEach(() => Object.values(toast).forEach((fn) => fn.mockClear()));

  it('a start failure mentioning the microphone shows the microphone alert and no toast', async () => {
    const { actions } = await actionsWith(
      api({ startTestSession: vi.fn(async () => Promise.reject(new ApiError('Microphone could not be opened', 500))) }),
    );
    await actions.startTest();
    expect(uiStore.get()).toMatchObject({
      microphonePermissionBlocked: true,
      microphonePermissionMessage: 'Microphone could not be opened',
      lastStartError: null,
      sessionStarting: null,
    });
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('a personal voice refusal with a locally ready voice shows a toast and opens no dialog', async () => {
    const { actions } = await actionsWith(
      api({ startBroadcastSession: vi.fn(async () => Promise.reject(new ApiError('Personal voice is required', 403))) }),
    );
    await actions.startBroadcast();
    expect(toast.error).toHaveBeenCalledWith('Broadcast did not start', {
      description: 'Personal voice could not be verified. Try again in a moment',
    });
    expect(uiStore.get().dialogs.createVoice).toBe(false);
  });

  it('with no ready personal voice opens the create dialog and sends no start', async () => {
    const noVoice = appStateFixture({
      userStatus: { isLoggedIn: true, email: 'demo@tolkaris.test', status_verified: true, custom_voice: { can_use: false, status: 'none' } },
    });
    const endpoints = api({ getAppState: vi.fn(async () => noVoice) });
    const { actions } = await actionsWith(endpoints);
    await actions.startTest();
    expect(uiStore.get().dialogs.createVoice).toBe(true);
    expect(endpoints.getAppState).toHaveBeenCalledTimes(2);
    expect(endpoints.startTestSession).not.toHaveBeenCalled();
  });

  it('a backend that is gone shows the transport message in the alert and a toast', async () => {
    const { actions } = await actionsWith(
      api({ refreshAudioDevices: vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))) }),
    );
    await actions.startTest();
    expect(uiStore.get().lastStartError).toBe('Failed to fetch');
    expect(toast.error).toHaveBeenCalledWith('Translation could not be started', { description: 'Failed to fetch' });
  });

  it('starts a broadcast at once when the confirmation was hidden for this user', async () => {
    window.localStorage.setItem('tolkaris_broadcast_confirm_hidden_v1:user-1', 'true');
    const endpoints = api();
    const { actions } = await actionsWith(endpoints);
    await actions.pressBroadcast();
    expect(endpoints.startBroadcastSession).toHaveBeenCalledTimes(1);
    expect(uiStore.get().dialogs.prepareCall).toBe(false);
  });

  it('without the hidden confirmation opens the prepare-call dialog instead', async () => {
    const endpoints = api();
    const { actions } = await actionsWith(endpoints);
    await actions.pressBroadcast();
    expect(uiStore.get().dialogs.prepareCall).toBe(true);
    expect(endpoints.startBroadcastSession).not.toHaveBeenCalled();
  });
});

describe('microphone permission inside the shell', () => {
  afterEach(() => vi.useRealTimers());

  it('opens the privacy settings when access is denied and keeps the alert', async () => {
    const bridge = installFakeBridge({
      microphone_permission_status: () => 'denied',
      open_microphone_privacy_settings: () => null,
    });
    const { actions } = await actionsWith(api(), ensureMicrophonePermission);
    await actions.requestMicrophonePermission();
    expect(bridge.count('open_microphone_privacy_settings')).toBe(1);
    expect(uiStore.get()).toMatchObject({
      microphonePermissionBlocked: true,
      microphonePermissionMessage:
        `Enable Tolkaris in ${MICROPHONE_SETTINGS_PATH}, then click this button again`,
    });
  });

  it.each([
    ['authorized', null],
    ['denied', MICROPHONE_BLOCKED],
  ])('state %s', async (state, failure) => {
    installFakeBridge({ microphone_permission_status: () => state });
    const result = ensureMicrophonePermission().then(() => null, (error: Error) => error.message);
    await expect(result).resolves.toBe(failure);
  });

  it('reports both states when the permission never arrives', async () => {
    vi.useFakeTimers();
    const states = ['not_determined', 'not_determined'];
    installFakeBridge({ microphone_permission_status: () => states.shift() ?? 'unknown' });
    const result = ensureMicrophonePermission().then(() => null, (error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(20 * 250);
    await expect(result).resolves.toBe(
      `Microphone access is blocked (not_determined -> not_determined). Enable Tolkaris in ${MICROPHONE_SETTINGS_PATH}`,
    );
  });
});
