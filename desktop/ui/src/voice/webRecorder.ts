// Records the microphone inside the web view: raw samples through an audio graph and, beside them,
// a compressed recording when the web view can make one.

export const COMPRESSED_TYPES = [
  'audio/webm;codecs=opus',
  'audio/webm',
  'audio/mp4;codecs=mp4a.40.2',
  'audio/mp4',
  'audio/ogg;codecs=opus',
  'audio/ogg',
] as const;

export const NO_ACTIVE_INPUT = 'No active microphone input was found';
export const RECORDING_UNSUPPORTED = 'Voice recording is not supported in this environment';
const PROCESSOR_FRAMES = 4096;
const STOP_SETTLE_MS = 120;
const CHUNK_MS = 250;
const DEFAULT_RATE = 48000;

export interface RecordedAudio {
  raw: Float32Array[];
  sampleRate: number;
  compressed: Blob | null;
}

interface MediaRecorderClass {
  new (stream: MediaStream, options?: MediaRecorderOptions): MediaRecorder;
  isTypeSupported?(type: string): boolean;
}

export interface WebRecorderEnv {
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  AudioContext?: typeof AudioContext;
  MediaRecorder?: MediaRecorderClass;
}

export function browserEnv(): WebRecorderEnv {
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  const scope = globalThis as unknown as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext; MediaRecorder?: MediaRecorderClass };
  return {
    getUserMedia: media?.getUserMedia ? (constraints) => media.getUserMedia(constraints) : undefined,
    AudioContext: scope.AudioContext ?? scope.webkitAudioContext,
    MediaRecorder: scope.MediaRecorder,
  };
}

export function chooseCompressedType(recorder: MediaRecorderClass | undefined): string | undefined {
  if (!recorder?.isTypeSupported) return undefined;
  return COMPRESSED_TYPES.find((type) => {
    try {
      return recorder.isTypeSupported?.(type) === true;
    } catch {
      return false;
    }
  });
}

export class WebVoiceRecorder {
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private processor: ScriptProcessorNode | null = null;
  private compressed: MediaRecorder | null = null;
  private chosenType: string | undefined;
  private readonly raw: Float32Array[] = [];
  private readonly pieces: Blob[] = [];
  private sampleRate = DEFAULT_RATE;

  constructor(
    private readonly env: WebRecorderEnv,
    private readonly onTrackEnded: () => void,
  ) {}

  // Resolves false when the attempt was given up meanwhile; everything opened is then closed.
  async start(stillWanted: () => boolean): Promise<boolean> {
    if (!this.env.getUserMedia) throw new Error('Microphone recording is not available in this environment');
    const stream = await this.env.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    this.stream = stream;
    const track = stream.getAudioTracks()[0];
    if (!track || track.readyState !== 'live') {
      this.release();
      throw new Error(NO_ACTIVE_INPUT);
    }
    if (!stillWanted()) {
      this.release();
      return false;
    }
    const Context = this.env.AudioContext;
    if (!Context) {
      this.release();
      throw new Error(RECORDING_UNSUPPORTED);
    }
    const context = new Context();
    this.context = context;
    if (context.state === 'suspended') await context.resume();
    if (!stillWanted()) {
      this.release();
      return false;
    }
    this.source = context.createMediaStreamSource(stream);
    this.processor = context.createScriptProcessor(PROCESSOR_FRAMES, 1, 1);
    this.processor.onaudioprocess = (event) => {
      this.raw.push(new Float32Array(event.inputBuffer.getChannelData(0)));
      this.sampleRate = context.sampleRate || DEFAULT_RATE;
    };
    this.source.connect(this.processor);
    this.processor.connect(context.destination);
    this.startCompressed(stream);
    track.addEventListener('ended', () => this.onTrackEnded());
    return true;
  }

  private startCompressed(stream: MediaStream): void {
    const Recorder = this.env.MediaRecorder;
    if (!Recorder) return;
    this.chosenType = chooseCompressedType(Recorder);
    let recorder: MediaRecorder | null;
    try {
      recorder = new Recorder(stream, this.chosenType ? { mimeType: this.chosenType } : undefined);
    } catch {
      try {
        recorder = new Recorder(stream);
      } catch {
        recorder = null;
      }
    }
    if (!recorder) return;
    recorder.ondataavailable = (event) => {
      if (event.data && event.data.size > 0) this.pieces.push(event.data);
    };
    recorder.onerror = () => {
      this.compressed = null;
    };
    try {
      recorder.start(CHUNK_MS);
      this.compressed = recorder;
    } catch {
      this.compressed = null;
    }
  }

  private result(withCompressed: boolean): RecordedAudio {
    const type = this.compressed?.mimeType || this.chosenType || 'audio/webm';
    const compressed = withCompressed && this.pieces.length ? new Blob(this.pieces, { type }) : null;
    return { raw: [...this.raw], sampleRate: this.sampleRate, compressed };
  }

  finish(): Promise<RecordedAudio> {
    const recorder = this.compressed;
    if (!recorder || recorder.state === 'inactive') return Promise.resolve(this.result(false));
    return new Promise((resolve) => {
      recorder.onstop = () => setTimeout(() => resolve(this.result(true)), STOP_SETTLE_MS);
      try {
        recorder.requestData();
        recorder.stop();
      } catch {
        resolve(this.result(false));
      }
    });
  }

  release(): void {
    if (this.processor) {
      this.processor.onaudioprocess = null;
      this.processor.disconnect();
    }
    this.source?.disconnect();
    if (this.compressed && this.compressed.state !== 'inactive') {
      try {
        this.compressed.stop();
      } catch {
        /* already stopping */
      }
    }
    this.compressed = null;
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    if (this.context && this.context.state !== 'closed') void this.context.close().catch(() => undefined);
    this.processor = null;
    this.source = null;
    this.context = null;
    this.stream = null;
  }
}
