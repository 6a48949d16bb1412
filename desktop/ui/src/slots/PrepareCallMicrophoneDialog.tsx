export interface PrepareCallMicrophoneDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  starting: boolean;
  userId: string | null;
  onConfirm: () => void;
}

// Confirmation shown before a broadcast: choose the virtual microphone in the call app.
export function PrepareCallMicrophoneDialog(_props: PrepareCallMicrophoneDialogProps) {
  return null;
}
