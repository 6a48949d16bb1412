import { isInsideShell, native } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import { microphonePrivacyPath } from '../lib/platform';
import { sleep } from '../lib/timers';

export const MICROPHONE_SETTINGS_PATH = microphonePrivacyPath();
export const MICROPHONE_BLOCKED = `Microphone access is blocked. Enable Tolkaris in ${MICROPHONE_SETTINGS_PATH}`;
const REQUEST_FAILED = 'Microphone permission could not be requested. Restart Tolkaris and try again';
const CHECK_ROUNDS = 20;
const CHECK_INTERVAL_MS = 250;

// Operating-system permission operations that some shells offer; absent ones count as "not granted".
export interface PermissionModule {
  checkMicrophonePermission(): Promise<boolean>;
  requestMicrophonePermission(): Promise<void>;
}

let permissionModuleLoader: () => Promise<PermissionModule | null> = async () => null;

export function setPermissionModuleLoader(loader: () => Promise<PermissionModule | null>): void {
  permissionModuleLoader = loader;
}

export function isBlockedState(state: string): boolean {
  return state === 'denied' || state === 'restricted';
}

export async function readMicrophonePermissionState(): Promise<string> {
  try {
    return String(await native.microphonePermissionStatus());
  } catch {
    return 'unknown';
  }
}

async function loadModule(): Promise<PermissionModule | null> {
  try {
    return await permissionModuleLoader();
  } catch {
    return null;
  }
}

async function ensureInsideShell(): Promise<void> {
  const first = await readMicrophonePermissionState();
  if (first === 'authorized') return;
  if (isBlockedState(first)) throw new Error(MICROPHONE_BLOCKED);
  const module = await loadModule();
  const check = async () => (module ? module.checkMicrophonePermission() : false);
  if (await check()) return;
  if (module) await module.requestMicrophonePermission();
  for (let round = 0; round < CHECK_ROUNDS; round += 1) {
    if (await check()) return;
    await sleep(CHECK_INTERVAL_MS);
  }
  const second = await readMicrophonePermissionState();
  if (isBlockedState(second)) throw new Error(MICROPHONE_BLOCKED);
  throw new Error(
    `Microphone access is blocked (${first} -> ${second}). Enable Tolkaris in ${MICROPHONE_SETTINGS_PATH}`,
  );
}

async function ensureInBrowser(): Promise<void> {
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  if (!media?.getUserMedia) return;
  let stream: MediaStream;
  try {
    stream = await media.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
  } catch (error) {
    const name = error instanceof DOMException || error instanceof Error ? error.name : '';
    if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'PermissionDeniedError') {
      throw new Error(MICROPHONE_BLOCKED, { cause: error });
    }
    throw error;
  }
  for (const track of stream.getTracks()) track.stop();
}

export async function ensureMicrophonePermission(): Promise<void> {
  if (!isInsideShell()) return ensureInBrowser();
  try {
    await ensureInsideShell();
  } catch (error) {
    const message = errorMessage(error);
    if (message.includes('Microphone access is blocked')) throw error;
    throw new Error(REQUEST_FAILED, { cause: error });
  }
}
