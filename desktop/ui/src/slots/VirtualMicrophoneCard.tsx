export interface VirtualMicrophoneCardProps {
  installed: boolean | null;
}

// Setup card for the virtual microphone and its installer.
export function VirtualMicrophoneCard(_props: VirtualMicrophoneCardProps) {
  return null;
}
