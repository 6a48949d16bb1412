import type { AppState, CustomVoiceState } from '../api/types';
import type { VoiceSample } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import { Store } from '../lib/store';
import { base64ToBytes, encodeWav } from './wav';
import { isVoiceReady, NO_VOICE, sampleFileName } from './voiceState';
import type { RecordedAudio } from './webRecorder';

export type CreatorStep = 'intro' | 'record' | 'review';
export type RecorderKind = 'native' | 'browser' | null;

export interface VoiceSampleData {
  blob: Blob;
  url: string;
}

export interface VoiceCardState {
  override: CustomVoiceState | null;
  busy: boolean;
  preparing: boolean;
  recording: boolean;
  countdown: number | null;
  secondsLeft: number;
  step: CreatorStep;
  language: string;
  sample: VoiceSampleData | null;
  recorderKind: RecorderKind;
  error: string | null;
  creatorOpen: boolean;
  deleteOpen: boolean;
}

export interface WebRecorderLike {
  start(stillWanted: () => boolean): Promise<boolean>;
  finish(): Promise<RecordedAudio>;
  release(): void;
}

export interface VoiceCardProps {
  customVoice: CustomVoiceState | null | undefined;
  targetLanguage: string;
  refreshAppState: () => Promise<AppState | null>;
}

export interface VoiceCardDeps {
  insideShell: () => boolean;
  ensureMicrophoneAccess: () => Promise<void>;
  startNative: () => Promise<unknown>;
  stopNative: () => Promise<VoiceSample>;
  createWebRecorder: (onTrackEnded: () => void) => WebRecorderLike;
  upload: (input: { audio: Blob; filename: string; language: string }) => Promise<unknown>;
  remove: () => Promise<unknown>;
  notifySuccess: (title: string, description: string) => void;
  notifyError: (title: string, description: string) => void;
  createUrl: (blob: Blob) => string;
  revokeUrl: (url: string) => void;
  wait: (ms: number) => Promise<void>;
}

export const MAX_SECONDS = 10;
const COUNTDOWN_FROM = 3;
const CONFIRM_ROUNDS = 5;
const CONFIRM_INTERVAL_MS = 500;
const MIN_NATIVE_SECONDS = 0.5;
export const TOO_LITTLE_AUDIO = 'Recording captured too little audio. Check your microphone and try again';
export const NO_AUDIO_CAPTURED = 'Recording did not capture audio. Check your microphone and try again';
export const NOT_CONFIRMED = 'Your voice was saved, but Tolkaris could not confirm it yet';

export function createVoiceCard(deps: VoiceCardDeps, initial: VoiceCardProps) {
  let props = initial;
  const store = new Store<VoiceCardState>({
    override: null,
    busy: false,
    preparing: false,
    recording: false,
    countdown: null,
    secondsLeft: MAX_SECONDS,
    step: 'intro',
    language: initial.targetLanguage,
    sample: null,
    recorderKind: null,
    error: null,
    creatorOpen: false,
    deleteOpen: false,
  });
  // Every start or abandonment increases the attempt; an asynchronous step that finds it changed stops quietly.
  let attempt = 0;
  let cancelled = false;
  let finishing = false;
  let web: WebRecorderLike | null = null;
  let ticker: ReturnType<typeof setInterval> | null = null;
  let disposed = false;

  const get = () => store.get();
  const set = (patch: Partial<VoiceCardState>) => {
    if (!disposed) store.set(patch);
  };
  const shownVoice = () => get().override ?? props.customVoice ?? null;

  function dropSample(): void {
    const sample = get().sample;
    if (sample) deps.revokeUrl(sample.url);
    set({ sample: null });
  }

  function keepSample(blob: Blob): void {
    dropSample();
    set({ sample: { blob, url: deps.createUrl(blob) }, step: 'review' });
  }

  function releaseWeb(): void {
    web?.release();
    web = null;
  }

  function stopTicker(): void {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  }

  function fail(message: string, description: string): void {
    set({ error: message });
    deps.notifyError(message, description);
  }

  function startTicker(): void {
    stopTicker();
    set({ secondsLeft: MAX_SECONDS });
    ticker = setInterval(() => {
      const next = get().secondsLeft - 1;
      if (next <= 0) {
        stopTicker();
        void finishRecording();
      } else {
        set({ secondsLeft: next });
      }
    }, 1000);
  }

  function openCreator(): void {
    attempt += 1;
    dropSample();
    set({ error: null, language: props.targetLanguage, step: 'intro', secondsLeft: MAX_SECONDS, creatorOpen: true });
  }

  async function startRecording(): Promise<void> {
    if (get().preparing || get().recording) return;
    dropSample();
    releaseWeb();
    attempt += 1;
    const mine = attempt;
    cancelled = false;
    finishing = false;
    set({ preparing: true, error: null, recorderKind: null });
    const current = () => attempt === mine && !cancelled;
    try {
      if (deps.insideShell()) await deps.ensureMicrophoneAccess();
      set({ step: 'record' });
      for (let count = COUNTDOWN_FROM; count > 0; count -= 1) {
        set({ countdown: count });
        await deps.wait(1000);
        if (!current()) return;
      }
      if (deps.insideShell()) {
        try {
          await deps.startNative();
          if (!current()) {
            void deps.stopNative().catch(() => undefined);
            return;
          }
          set({ recorderKind: 'native', recording: true });
          startTicker();
          return;
        } catch (error) {
          console.warn('Native voice recorder unavailable, falling back to browser recorder:', error);
        }
      }
      const recorder = deps.createWebRecorder(() => void finishRecording());
      web = recorder;
      const started = await recorder.start(current);
      if (!started || !current()) {
        recorder.release();
        if (web === recorder) web = null;
        return;
      }
      set({ recorderKind: 'browser', recording: true });
      startTicker();
    } catch (error) {
      if (current()) {
        fail(errorMessage(error) || 'Microphone access failed', 'Recording could not start');
        releaseWeb();
      }
    } finally {
      if (attempt === mine) set({ countdown: null, preparing: false });
    }
  }

  async function finishRecording(): Promise<void> {
    const state = get();
    if (!state.recording || finishing) return;
    finishing = true;
    stopTicker();
    const mine = attempt;
    set({ preparing: true });
    if (state.recorderKind === 'native') {
      try {
        const result = await deps.stopNative();
        set({ recorderKind: null, recording: false, preparing: false });
        if (cancelled || attempt !== mine) return;
        if (!result?.base64 || !(result.durationSeconds >= MIN_NATIVE_SECONDS)) throw new Error(TOO_LITTLE_AUDIO);
        const bytes = base64ToBytes(result.base64);
        keepSample(new Blob([bytes], { type: result.mimeType || 'audio/wav' }));
      } catch (error) {
        set({ recorderKind: null, recording: false, preparing: false });
        if (cancelled || attempt !== mine) return;
        set({ step: 'record' });
        fail(errorMessage(error) || NO_AUDIO_CAPTURED, 'No sample was saved');
      }
      return;
    }
    const recorder = web;
    const audio = recorder ? await recorder.finish() : { raw: [], sampleRate: 48000, compressed: null };
    complete(audio, mine, recorder);
  }

  function complete(audio: RecordedAudio, mine: number, recorder: WebRecorderLike | null): void {
    recorder?.release();
    if (web === recorder) web = null;
    set({ recording: false, preparing: false, countdown: null, recorderKind: null });
    if (cancelled || attempt !== mine) return;
    if (audio.raw.length > 0) {
      keepSample(new Blob([encodeWav(audio.raw, audio.sampleRate)], { type: 'audio/wav' }));
    } else if (audio.compressed && audio.compressed.size > 0) {
      keepSample(audio.compressed);
    } else {
      set({ step: 'record' });
      fail(NO_AUDIO_CAPTURED, 'No sample was saved');
    }
  }

  function abandon(keepOpen: boolean): void {
    const state = get();
    if (state.recording) {
      cancelled = true;
      void finishRecording();
    } else {
      attempt += 1;
      cancelled = true;
      if (state.recorderKind === 'native') void deps.stopNative().catch(() => undefined);
      releaseWeb();
    }
    dropSample();
    set({ preparing: false, countdown: null, secondsLeft: MAX_SECONDS, creatorOpen: keepOpen });
    if (keepOpen) set({ step: 'record' });
  }

  async function confirm(wanted: (ready: boolean) => boolean): Promise<boolean> {
    for (let round = 0; round < CONFIRM_ROUNDS; round += 1) {
      let fresh: AppState | null;
      try {
        fresh = await props.refreshAppState();
      } catch {
        fresh = null;
      }
      if (fresh && wanted(isVoiceReady(fresh.customVoice))) return true;
      await deps.wait(CONFIRM_INTERVAL_MS);
    }
    return false;
  }

  async function save(): Promise<void> {
    const sample = get().sample;
    if (!sample) {
      fail('Record a voice sample first', 'Save a sample before continuing');
      return;
    }
    const replacing = isVoiceReady(shownVoice());
    set({ busy: true, error: null });
    try {
      await deps.upload({ audio: sample.blob, filename: sampleFileName(sample.blob.type), language: get().language || 'English' });
      if (!(await confirm((ready) => ready))) throw new Error(NOT_CONFIRMED);
      set({ override: null, error: null, creatorOpen: false });
      if (replacing) deps.notifySuccess('Personal voice replaced', 'Your new voice is ready');
      else deps.notifySuccess('Personal voice created', 'Your voice is ready');
      dropSample();
    } catch (error) {
      const message = errorMessage(error) || 'Failed to create personal voice';
      set({ error: message });
      deps.notifyError('Personal voice was not saved', message);
    } finally {
      set({ busy: false });
    }
  }

  async function deleteVoice(): Promise<void> {
    set({ busy: true, error: null });
    try {
      await deps.remove();
      set({ override: NO_VOICE });
      // A deletion that is not confirmed in time is still a deletion; the card already shows none.
      await confirm((ready) => !ready);
      set({ deleteOpen: false });
      deps.notifySuccess('Personal voice deleted', 'Create a new voice before starting translations');
    } catch (error) {
      fail(errorMessage(error) || 'Failed to delete personal voice', 'Your voice was not deleted');
    } finally {
      set({ busy: false });
    }
  }

  function setProps(next: VoiceCardProps): void {
    const languageChanged = next.targetLanguage !== props.targetLanguage;
    props = next;
    if (languageChanged) set({ language: next.targetLanguage });
  }

  // The creator-open signal from other screens; zero means "reset", never "open".
  function openFromSignal(signal: number): void {
    const state = get();
    if (signal === 0 || isVoiceReady(shownVoice()) || state.creatorOpen || state.busy) return;
    openCreator();
  }

  function dispose(): void {
    stopTicker();
    if (get().recorderKind === 'native') void deps.stopNative().catch(() => undefined);
    attempt += 1;
    cancelled = true;
    releaseWeb();
    dropSample();
    disposed = true;
  }

  return {
    store,
    shownVoice,
    openCreator,
    startRecording,
    finishRecording,
    cancel: () => abandon(false),
    recordAgain: () => abandon(true),
    save,
    deleteVoice,
    setLanguage: (language: string) => set({ language }),
    goToRecord: () => set({ step: 'record' }),
    setDeleteOpen: (open: boolean) => {
      if (!get().busy) set({ deleteOpen: open });
    },
    setProps,
    openFromSignal,
    dispose,
  };
}

export type VoiceCard = ReturnType<typeof createVoiceCard>;
