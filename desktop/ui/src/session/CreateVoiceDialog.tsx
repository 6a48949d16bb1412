import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';

export interface CreateVoiceDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreate: () => void;
}

export function CreateVoiceDialog({ open, onOpenChange, onCreate }: CreateVoiceDialogProps) {
  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="Create personal voice"
      description="Create your voice before starting test or broadcast"
      testId="create-voice-dialog"
      footer={
        <>
          <Button variant="secondary" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="primary" onClick={onCreate}>
            Create personal voice
          </Button>
        </>
      }
    />
  );
}
