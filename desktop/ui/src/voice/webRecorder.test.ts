import { describe, expect, it, vi } from 'vitest';
import { NO_ACTIVE_INPUT, RECORDING_UNSUPPORTED, WebVoiceRecorder, type WebRecorderEnv } from './webRecorder';

function fakeStream(readyState: 'live' | 'ended' | null) {
  const track = { readyState, stop: vi.fn(), addEventListener: vi.fn() };
  const tracks = readyState === null ? [] : [track];
  return { stream: { getAudioTracks: () => tracks, getTracks: () => tracks } as unknown as MediaStream, track };
}

function fakeContext() {
  const processor = { onaudioprocess: null as unknown, connect: vi.fn(), disconnect: vi.fn() };
  const source = { connect: vi.fn(), disconnect: vi.fn() };
  const context = {
    state: 'suspended',
    sampleRate: 44100,
    destination: {},
    resume: vi.fn(async () => {
      context.state = 'running';
    }),
    close: vi.fn(async () => undefined),
    createMediaStreamSource: () => source,
    createScriptProcessor: vi.fn(() => processor),
  };
  return { context, processor };
}

describe('web-view recorder', () => {
  it('refuses a stream without a live track and closes it', async () => {
    for (const state of [null, 'ended'] as const) {
      const { stream, track } = fakeStream(state);
      const recorder = new WebVoiceRecorder({ getUserMedia: async () => stream }, () => undefined);
      await expect(recorder.start(() => true)).rejects.toThrow(NO_ACTIVE_INPUT);
      if (state) expect(track.stop).toHaveBeenCalled();
    }
  });

  it('asks for the raw microphone and gives up quietly when the attempt changed', async () => {
    const { stream, track } = fakeStream('live');
    const getUserMedia = vi.fn(async () => stream);
    const recorder = new WebVoiceRecorder({ getUserMedia }, () => undefined);
    expect(await recorder.start(() => false)).toBe(false);
    expect(getUserMedia).toHaveBeenCalledWith({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    expect(track.stop).toHaveBeenCalled();
    await expect(new WebVoiceRecorder({ getUserMedia: async () => fakeStream('live').stream }, () => undefined).start(() => true)).rejects.toThrow(
      RECORDING_UNSUPPORTED,
    );
  });

  it('keeps copies of the raw blocks at the context rate and closes everything on release', async () => {
    const { stream, track } = fakeStream('live');
    const { context, processor } = fakeContext();
    const env: WebRecorderEnv = { getUserMedia: async () => stream, AudioContext: vi.fn(function () { return context; }) as unknown as typeof AudioContext };
    const recorder = new WebVoiceRecorder(env, () => undefined);
    expect(await recorder.start(() => true)).toBe(true);
    expect(context.resume).toHaveBeenCalled();
    expect(context.createScriptProcessor).toHaveBeenCalledWith(4096, 1, 1);
    const block = new Float32Array([0.1, -0.2]);
    (processor.onaudioprocess as (e: unknown) => void)({ inputBuffer: { getChannelData: () => block } });
    block[0] = 0.9;
    const audio = await recorder.finish();
    expect(audio.sampleRate).toBe(44100);
    expect(audio.compressed).toBeNull();
    expect(Array.from(audio.raw[0])).toEqual([Math.fround(0.1), Math.fround(-0.2)]);
    recorder.release();
    expect(track.stop).toHaveBeenCalled();
    expect(context.close).toHaveBeenCalled();
    expect(processor.disconnect).toHaveBeenCalled();
  });
});
