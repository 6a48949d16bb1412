import { VBCABLE_URL } from '../config';
import { installsVendorCable } from '../lib/platform';
import { Alert } from '../ui/Alert';
import { Placeholder } from '../ui/Placeholder';
import { virtualMicrophoneWords, type VirtualMicrophoneWords } from './virtualMicrophoneWords';
import { Button } from '../ui/Button';

export interface VirtualMicrophoneCardProps {
  installed: boolean | null;
  message: string | null;
  installing: boolean;
  onInstall: () => void;
  onRefresh: () => void;
  showVendorCredit?: boolean;
  words?: VirtualMicrophoneWords;
}

// Shown only when the check said no virtual microphone; an unknown state shows nothing.
export function VirtualMicrophoneCard({
  installed,
  message,
  installing,
  onInstall,
  onRefresh,
  showVendorCredit = installsVendorCable(),
  words = virtualMicrophoneWords(),
}: VirtualMicrophoneCardProps) {
  if (installed !== false) return null;
  return (
    <Alert kind="error" title={words.cardTitle} description={message ?? words.cardText} data-testid="setup-card">
      {showVendorCredit ? (
        <div className="setup-credit">{['VB-Cable by VB-Audio', VBCABLE_URL, 'Donationware'].join(' · ')}</div>
      ) : null}
      <div className="setup-actions">
        {message === null ? (
          <Button variant="link" disabled={installing} onClick={onInstall}>
            {installing ? <Placeholder className="placeholder-short" /> : words.installLabel}
          </Button>
        ) : null}
        <Button variant="link" onClick={onRefresh}>
          Refresh
        </Button>
      </div>
    </Alert>
  );
}
