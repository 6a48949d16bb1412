import { errorMessage } from '../lib/errors';
import {
  ensureMicrophonePermission,
  isBlockedState,
  MICROPHONE_BLOCKED,
  readMicrophonePermissionState,
} from '../session/microphonePermission';

// Before a recording inside the shell: a blocked microphone stops it, anything unclear is left to the recorder.
export async function ensureRecordingAccess(): Promise<void> {
  const state = await readMicrophonePermissionState();
  if (state === 'authorized') return;
  if (isBlockedState(state)) throw new Error(MICROPHONE_BLOCKED);
  try {
    await ensureMicrophonePermission();
  } catch (error) {
    if (errorMessage(error).includes('Microphone access is blocked') && isBlockedState(await readMicrophonePermissionState())) {
      throw new Error(MICROPHONE_BLOCKED, { cause: error });
    }
  }
}
