// The shell injects this object before any page script runs; its presence is what "inside the
// shell" means. Every native operation goes through `invoke`, which rejects with a plain text.

export interface NativeBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
}

declare global {
  interface Window {
    __TOLKARIS_BRIDGE__?: NativeBridge;
  }
}

export interface BackendStatus {
  running: boolean;
  managed?: boolean;
  apiUrl?: string;
  message?: string;
}

export interface VoiceSample {
  base64: string;
  mimeType: string;
  filename: string;
  durationSeconds: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface MonitorInfo {
  scaleFactor: number;
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } };
}

export interface NativeUpdate {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type MicrophonePermissionState = 'authorized' | 'denied' | 'restricted' | string;

export const BRIDGE_MISSING_MESSAGE = 'Tolkaris desktop bridge is not available';

export function isInsideShell(): boolean {
  return typeof window !== 'undefined' && window.__TOLKARIS_BRIDGE__ !== undefined;
}

export function isBridgeMissingError(error: unknown): boolean {
  return errorText(error).includes(BRIDGE_MISSING_MESSAGE);
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

// Rejections from the shell are plain strings; wrap them so callers can rely on `.message`.
async function invoke<T>(cmd: string, args?: object): Promise<T> {
  const bridge = typeof window === 'undefined' ? undefined : window.__TOLKARIS_BRIDGE__;
  if (!bridge) throw new Error(BRIDGE_MISSING_MESSAGE);
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

export const native = {
  ensureBackendStarted: () => invoke<BackendStatus>('ensure_backend_started'),
  backendStatus: () => invoke<BackendStatus>('backend_status'),
  installVirtualMicrophone: () => invoke<unknown>('install_virtual_microphone'),
  openExternalUrl: (url: string) => invoke<unknown>('open_external_url', { url }),
  audioSetupStatus: () => invoke<unknown>('audio_setup_status'),
  checkAudioDevices: () => invoke<unknown>('check_audio_devices'),
  checkVirtualMicrophone: () => invoke<boolean>('check_virtual_microphone'),
  microphonePermissionStatus: () => invoke<MicrophonePermissionState>('microphone_permission_status'),
  openMicrophonePrivacySettings: () => invoke<unknown>('open_microphone_privacy_settings'),
  startVoiceSampleRecording: () => invoke<unknown>('start_voice_sample_recording'),
  stopVoiceSampleRecording: () => invoke<VoiceSample>('stop_voice_sample_recording'),
  greet: (name: string) => invoke<string>('greet', { name }),
  saveTextFile: (suggestedName: string, content: string) =>
    invoke<{ saved: boolean; path?: string }>('save_text_file', { suggestedName, content }),

  windowInnerSize: () => invoke<PhysicalSize>('plugin:window|inner_size'),
  windowScaleFactor: () => invoke<number>('plugin:window|scale_factor'),
  windowCurrentMonitor: () => invoke<MonitorInfo | null>('plugin:window|current_monitor'),
  windowSetSize: (width: number, height: number) => invoke<null>('plugin:window|set_size', { width, height }),
  appVersion: () => invoke<string>('plugin:app|version'),
  restart: () => invoke<never>('plugin:process|restart'),
  exit: (code: number) => invoke<null>('plugin:process|exit', { code }),
  updaterCheck: () => invoke<NativeUpdate | null>('plugin:updater|check'),
  updaterDownloadAndInstall: () => invoke<null>('plugin:updater|download_and_install'),
};
