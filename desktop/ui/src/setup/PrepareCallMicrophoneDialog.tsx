import { useState } from 'react';
import { STORAGE_KEYS, writeStorage } from '../lib/storage';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Placeholder } from '../ui/Placeholder';
import { virtualMicrophoneWords, type VirtualMicrophoneWords } from './virtualMicrophoneWords';

export interface PrepareCallMicrophoneDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  starting: boolean;
  userId: string | null;
  onConfirm: () => void;
  words?: VirtualMicrophoneWords;
}

export function PrepareCallMicrophoneDialog({
  open,
  onOpenChange,
  starting,
  userId,
  onConfirm,
  words = virtualMicrophoneWords(),
}: PrepareCallMicrophoneDialogProps) {
  const [hideNextTime, setHideNextTime] = useState(false);
  const [wasOpen, setWasOpen] = useState(open);
  // Every close, however it happens, clears the tick.
  if (open !== wasOpen) {
    setWasOpen(open);
    if (!open) setHideNextTime(false);
  }

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!starting) onOpenChange(next);
      }}
      dismissible={!starting}
      showClose={!starting}
      title="Prepare call microphone"
      testId="prepare-call-dialog"
      footer={
        <>
          <Button variant="secondary" disabled={starting} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button
            variant="primary"
            disabled={starting}
            onClick={() => {
              if (hideNextTime && userId) writeStorage(STORAGE_KEYS.broadcastConfirmHidden(userId), 'true');
              onConfirm();
            }}
          >
            {starting ? <Placeholder className="placeholder-short" /> : 'Confirm and start'}
          </Button>
        </>
      }
    >
      <img
        className="dialog-illustration"
        src="/onboarding/broadcast.svg"
        alt="Call app microphone settings with a virtual microphone selected"
      />
      <p className="dialog-text">In your call app, choose {words.deviceName} as the microphone so others hear the translated voice</p>
      <label className={`tick-row${starting ? ' tick-row-disabled' : ''}`}>
        <input
          type="checkbox"
          className="visually-hidden"
          checked={hideNextTime}
          disabled={starting}
          onChange={(event) => setHideNextTime(event.target.checked)}
        />
        <span className={`tick-box${hideNextTime ? ' tick-box-on' : ''}`} aria-hidden="true">
          {hideNextTime ? '✓' : ''}
        </span>
        Don't show me again
      </label>
    </Dialog>
  );
}
