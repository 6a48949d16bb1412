import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState, CustomVoiceState } from '../api/types';
import type { VoiceSample } from '../bridge/native';
import { appStateFixture } from '../test/appStateFixture';
import { ALL_PASSAGES, readingPassage } from './passages';
import { PersonalVoicePanel } from './PersonalVoicePanel';
import { createVoiceCard, NOT_CONFIRMED, TOO_LITTLE_AUDIO, type VoiceCardDeps, type WebRecorderLike } from './voiceCard';
import { cardView, sampleFileName } from './voiceState';
import { sleep } from '../lib/timers';
import { encodeWav } from './wav';
import { chooseCompressedType } from './webRecorder';

const READY: CustomVoiceState = { can_use: true, status: 'ready', ui_state: 'ready' };
const NONE: CustomVoiceState = { can_use: false, status: 'none' };

describe('personal voice state', () => {
  it.each<[CustomVoiceState | null, string]>([
    [null, 'create'],
    [READY, 'ready'],
    [{ can_use: false, status: 'ready' }, 'create'],
    [{ can_use: true }, 'checking'],
    [{ can_use: true, ui_state: '', uiState: 'PROCESSING' }, 'checking'],
    [{ can_use: false, status: 'error' }, 'checking'],
    [{ can_use: false, status: 'failed' }, 'create'],
  ])('%o shows %s', (voice, view) => {
    expect(cardView(voice)).toBe(view);
  });

  it.each([
    ['audio/webm;codecs=opus', 'personal-voice.webm'],
    ['audio/mp4', 'personal-voice.m4a'],
    ['audio/MPEG', 'personal-voice.m4a'],
    ['audio/ogg;codecs=opus', 'personal-voice.ogg'],
    ['audio/wav', 'personal-voice.wav'],
    ['', 'personal-voice.wav'],
  ])('a sample of type %s is uploaded as %s', (type, name) => {
    expect(sampleFileName(type)).toBe(name);
  });

  it('picks the passage by keyword and falls back to English', () => {
    expect(readingPassage('Deutsch')).toBe(readingPassage('German'));
    expect(readingPassage('Deutsch')).not.toBe(readingPassage('English'));
    expect(readingPassage('Esperanto')).toBe(readingPassage('English'));
    expect(readingPassage('Português (Brasil)')).toMatch(/^Maria Lindqvist nasceu/);
    expect(ALL_PASSAGES).toHaveLength(15);
    for (const passage of ALL_PASSAGES) expect(passage.split('\n\n')).toHaveLength(3);
  });

  it('takes the compressed type in the preferred order', () => {
    const supported = new Set(['audio/ogg', 'audio/mp4']);
    const Recorder = { isTypeSupported: (type: string) => supported.has(type) } as unknown as Parameters<typeof chooseCompressedType>[0];
    expect(chooseCompressedType(Recorder)).toBe('audio/mp4');
    expect(chooseCompressedType(undefined)).toBeUndefined();
  });
});

describe('WAV encoding', () => {
  it('writes the 44-byte header and clamps samples', () => {
    const bytes = encodeWav([new Float32Array([-1, 1, 0.5]), new Float32Array([2, -0.5])], 48000);
    const view = new DataView(bytes.buffer);
    const text = (offset: number) => String.fromCharCode(...bytes.slice(offset, offset + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(view.getUint32(4, true)).toBe(36 + 10);
    expect([view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)]).toEqual([
      48000, 96000, 2, 16,
    ]);
    expect(view.getUint32(40, true)).toBe(10);
    expect([0, 1, 2, 3, 4].map((i) => view.getInt16(44 + i * 2, true))).toEqual([-32768, 32767, 16383, 32767, -16384]);
  });
});

interface Harness {
  deps: VoiceCardDeps;
  uploads: { audio: Blob; filename: string; language: string }[];
  stopNative: ReturnType<typeof vi.fn>;
  startNative: ReturnType<typeof vi.fn>;
  notifyError: ReturnType<typeof vi.fn>;
  notifySuccess: ReturnType<typeof vi.fn>;
}

function harness(overrides: Partial<VoiceCardDeps> = {}): Harness {
  const uploads: Harness['uploads'] = [];
  const startNative = vi.fn(async () => null);
  const stopNative = vi.fn(async (): Promise<VoiceSample> => ({
    base64: btoa('RIFF....WAVE'),
    mimeType: 'audio/wav',
    filename: 'personal-voice.wav',
    durationSeconds: 4.2,
  }));
  const notifyError = vi.fn();
  const notifySuccess = vi.fn();
  const deps: VoiceCardDeps = {
    insideShell: () => true,
    ensureMicrophoneAccess: async () => undefined,
    startNative,
    stopNative,
    createWebRecorder: () => {
      throw new Error('no web recorder in this test');
    },
    upload: async (input) => {
      uploads.push(input);
      return {};
    },
    remove: async () => ({}),
    notifySuccess,
    notifyError,
    createUrl: () => 'blob:sample',
    revokeUrl: () => undefined,
    wait: sleep,
    ...overrides,
  };
  return { deps, uploads, stopNative, startNative, notifyError, notifySuccess };
}

function stateWith(voice: CustomVoiceState): AppState {
  return appStateFixture({ customVoice: voice });
}

describe('personal voice creator', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function recordNative(h: Harness, refresh = vi.fn(async () => stateWith(NONE))) {
    const card = createVoiceCard(h.deps, { customVoice: NONE, targetLanguage: 'German', refreshAppState: refresh });
    card.openCreator();
    const starting = card.startRecording();
    await vi.advanceTimersByTimeAsync(3000);
    await starting;
    return card;
  }

  it('ends a native recording after 10 s on its own and shows the review step', async () => {
    const h = harness();
    const card = await recordNative(h);
    expect(card.store.get()).toMatchObject({ recorderKind: 'native', recording: true, secondsLeft: 10, step: 'record' });
    await vi.advanceTimersByTimeAsync(9000);
    expect(card.store.get().secondsLeft).toBe(1);
    expect(h.stopNative).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.stopNative).toHaveBeenCalledTimes(1);
    expect(card.store.get()).toMatchObject({ step: 'review', recording: false, recorderKind: null });
    expect(card.store.get().sample?.blob.type).toBe('audio/wav');
  });

  it('refuses a native recording of 0.3 s and stays on the record step', async () => {
    const h = harness({
      stopNative: async () => ({ base64: 'AAAA', mimeType: 'audio/wav', filename: 'personal-voice.wav', durationSeconds: 0.3 }),
    });
    const card = await recordNative(h);
    await card.finishRecording();
    expect(card.store.get()).toMatchObject({ step: 'record', sample: null, error: TOO_LITTLE_AUDIO });
    expect(h.notifyError).toHaveBeenCalledWith(TOO_LITTLE_AUDIO, 'No sample was saved');
  });

  it('a cancel during the countdown starts no recorder and keeps no sample', async () => {
    const h = harness();
    const card = createVoiceCard(h.deps, { customVoice: NONE, targetLanguage: 'English', refreshAppState: async () => null });
    card.openCreator();
    const starting = card.startRecording();
    await vi.advanceTimersByTimeAsync(1500);
    card.cancel();
    await vi.advanceTimersByTimeAsync(3000);
    await starting;
    expect(h.startNative).not.toHaveBeenCalled();
    expect(card.store.get()).toMatchObject({ creatorOpen: false, recording: false, countdown: null, sample: null, preparing: false });
  });

  it('discards the late result of an abandoned recording', async () => {
    let deliver: (sample: VoiceSample) => void = () => undefined;
    const h = harness({ stopNative: () => new Promise<VoiceSample>((resolve) => (deliver = resolve)) });
    const card = await recordNative(h);
    card.cancel();
    deliver({ base64: btoa('late'), mimeType: 'audio/wav', filename: 'x.wav', durationSeconds: 5 });
    await vi.advanceTimersByTimeAsync(0);
    expect(card.store.get()).toMatchObject({ creatorOpen: false, sample: null, recording: false });
    expect(h.notifyError).not.toHaveBeenCalled();
  });

  it('falls back to the web-view recorder and saves its raw samples as WAV', async () => {
    const compressed = new Blob(['opus'], { type: 'audio/webm;codecs=opus' });
    const web: WebRecorderLike = {
      start: async () => true,
      finish: async () => ({ raw: [new Float32Array(4800)], sampleRate: 48000, compressed }),
      release: vi.fn(),
    };
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const h = harness({ startNative: async () => Promise.reject(new Error('Recording state is unavailable')), createWebRecorder: () => web });
    const refresh = vi
      .fn(async () => stateWith(NONE))
      .mockResolvedValueOnce(stateWith({ can_use: false, status: 'processing' }))
      .mockResolvedValueOnce(stateWith({ can_use: false, status: 'processing' }))
      .mockResolvedValueOnce(stateWith(READY));
    const card = await recordNative(h, refresh);
    expect(card.store.get().recorderKind).toBe('browser');
    await card.finishRecording();
    expect(web.release).toHaveBeenCalled();
    const saving = card.save();
    await vi.advanceTimersByTimeAsync(2000);
    await saving;
    expect(h.uploads).toHaveLength(1);
    expect(h.uploads[0]).toMatchObject({ filename: 'personal-voice.wav', language: 'German' });
    expect(h.uploads[0].audio.size).toBe(44 + 4800 * 2);
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(h.notifySuccess).toHaveBeenCalledWith('Personal voice created', 'Your voice is ready');
    expect(card.store.get()).toMatchObject({ creatorOpen: false, sample: null, busy: false });
  });

  it('uploads a compressed-only sample under its own name and reports a voice never confirmed', async () => {
    const web: WebRecorderLike = {
      start: async () => true,
      finish: async () => ({ raw: [], sampleRate: 48000, compressed: new Blob(['opus'], { type: 'audio/webm;codecs=opus' }) }),
      release: () => undefined,
    };
    const h = harness({ insideShell: () => false, createWebRecorder: () => web });
    const refresh = vi.fn(async () => stateWith({ can_use: false, status: 'processing' }));
    const card = await recordNative(h, refresh);
    await card.finishRecording();
    const saving = card.save();
    await vi.advanceTimersByTimeAsync(5000);
    await saving;
    expect(h.uploads[0].filename).toBe('personal-voice.webm');
    expect(refresh).toHaveBeenCalledTimes(5);
    expect(h.notifyError).toHaveBeenCalledWith('Personal voice was not saved', NOT_CONFIRMED);
    expect(card.store.get()).toMatchObject({ creatorOpen: true, error: NOT_CONFIRMED, busy: false });
  });

  it('a web recording that captured nothing stays on the record step', async () => {
    const web: WebRecorderLike = { start: async () => true, finish: async () => ({ raw: [], sampleRate: 48000, compressed: null }), release: () => undefined };
    const h = harness({ insideShell: () => false, createWebRecorder: () => web });
    const card = await recordNative(h);
    await card.finishRecording();
    expect(card.store.get()).toMatchObject({ step: 'record', sample: null });
    expect(h.notifyError).toHaveBeenCalledWith('Recording did not capture audio. Check your microphone and try again', 'No sample was saved');
  });

  it('a failed start shows the message twice and releases the web recorder', async () => {
    const release = vi.fn();
    const web: WebRecorderLike = {
      start: async () => Promise.reject(new Error('No active microphone input was found')),
      finish: async () => ({ raw: [], sampleRate: 48000, compressed: null }),
      release,
    };
    const h = harness({ insideShell: () => false, createWebRecorder: () => web });
    const card = await recordNative(h);
    expect(release).toHaveBeenCalled();
    expect(card.store.get()).toMatchObject({ recording: false, preparing: false, error: 'No active microphone input was found' });
    expect(h.notifyError).toHaveBeenCalledWith('No active microphone input was found', 'Recording could not start');
  });

  it('saving without a sample asks for one', async () => {
    const h = harness();
    const card = createVoiceCard(h.deps, { customVoice: NONE, targetLanguage: 'English', refreshAppState: async () => null });
    await card.save();
    expect(h.uploads).toHaveLength(0);
    expect(h.notifyError).toHaveBeenCalledWith('Record a voice sample first', 'Save a sample before continuing');
  });

  it('a deletion shows no voice at once even when the service is slow to confirm', async () => {
    const h = harness();
    const card = createVoiceCard(h.deps, { customVoice: READY, targetLanguage: 'English', refreshAppState: async () => stateWith(READY) });
    card.setDeleteOpen(true);
    const deleting = card.deleteVoice();
    await vi.advanceTimersByTimeAsync(3000);
    await deleting;
    expect(cardView(card.shownVoice())).toBe('create');
    expect(card.store.get().deleteOpen).toBe(false);
    expect(h.notifySuccess).toHaveBeenCalledWith('Personal voice deleted', 'Create a new voice before starting translations');
  });
});

describe('personal voice card', () => {
  const props = { targetLanguage: 'English', languageOptions: [], refreshAppState: async () => null };

  it('shows the three states', () => {
    const { rerender } = render(<PersonalVoicePanel {...props} customVoice={READY} openCreatorSignal={0} />);
    expect(screen.getByText('Voice created')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Replace personal voice' })).toBeEnabled();
    rerender(<PersonalVoicePanel {...props} customVoice={{ can_use: false, status: 'processing' }} openCreatorSignal={0} />);
    expect(screen.getByText('Tolkaris is confirming your voice')).toBeInTheDocument();
    rerender(<PersonalVoicePanel {...props} customVoice={NONE} openCreatorSignal={0} />);
    expect(screen.getByRole('button', { name: /Create your personal voice/ })).toBeEnabled();
    expect(screen.queryByTestId('voice-creator')).not.toBeInTheDocument();
    rerender(<PersonalVoicePanel {...props} customVoice={NONE} openCreatorSignal={1} />);
    expect(screen.getByTestId('voice-creator')).toHaveTextContent('Step 1 of 3');
    expect(screen.getByRole('heading', { name: 'Create personal voice' })).toBeInTheDocument();
  });

  it('follows the target language in the passage it asks the user to read', async () => {
    const languageOptions = [
      { value: 'English', label: 'English' },
      { value: 'German', label: 'German' },
    ];
    const { rerender } = render(<PersonalVoicePanel {...props} languageOptions={languageOptions} customVoice={NONE} openCreatorSignal={0} />);
    rerender(<PersonalVoicePanel {...props} languageOptions={languageOptions} customVoice={NONE} openCreatorSignal={1} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Continue' }));
    expect(await screen.findByTestId('voice-passage')).toHaveTextContent(/^Maria Lindqvist was born/);
    rerender(<PersonalVoicePanel {...props} targetLanguage="German" languageOptions={languageOptions} customVoice={NONE} openCreatorSignal={1} />);
    await vi.waitFor(() => expect(screen.getByTestId('voice-passage')).toHaveTextContent(/^Maria Lindqvist wurde/));
  });
});
