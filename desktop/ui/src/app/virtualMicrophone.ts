import { isInsideShell, native } from '../bridge/native';
import { uiStore } from './uiState';

export const VIRTUAL_MICROPHONE_CHECK_FAILED = 'Tolkaris could not check your virtual microphone. Try Refresh again.';

export interface VirtualMicrophoneCheckResult {
  installed: boolean;
  message?: string | null;
}

// The card that shows the install message belongs to the audio setup; the flag is what gates Broadcast.
export async function checkVirtualMicrophone(): Promise<VirtualMicrophoneCheckResult> {
  if (!isInsideShell()) {
    uiStore.set({ virtualMicrophoneInstalled: true });
    return { installed: true };
  }
  try {
    const installed = (await native.checkVirtualMicrophone()) === true;
    uiStore.set({ virtualMicrophoneInstalled: installed });
    return { installed, message: installed ? null : undefined };
  } catch (error) {
    console.error('Failed to check audio setup:', error);
    uiStore.set({ virtualMicrophoneInstalled: false });
    return { installed: false, message: VIRTUAL_MICROPHONE_CHECK_FAILED };
  }
}
