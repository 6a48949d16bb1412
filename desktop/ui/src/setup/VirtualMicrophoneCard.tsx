import { VBCABLE_URL } from '../config';
import { installsVendorCable } from '../lib/platform';
import { Alert } from '../ui/Alert';
import { Placeholder } from '../ui/Placeholder';

export const SETUP_CARD_TEXT =
  'Tolkaris uses VB-Cable to send translated speech to Zoom, Google Meet, Discord, Teams, and other apps. The VB-Cable installer may ask for administrator approval and a reboot.';

export interface VirtualMicrophoneCardProps {
  installed: boolean | null;
  message: string | null;
  installing: boolean;
  onInstall: () => void;
  onRefresh: () => void;
  showVendorCredit?: boolean;
}

// Shown only when the check said no virtual microphone; an unknown state shows nothing.
export function VirtualMicrophoneCard({
  installed,
  message,
  installing,
  onInstall,
  onRefresh,
  showVendorCredit = installsVendorCable(),
}: VirtualMicrophoneCardProps) {
  if (installed !== false) return null;
  return (
    <Alert kind="error" title="VB-Cable required for Broadcast" description={message ?? SETUP_CARD_TEXT} data-testid="setup-card">
      {showVendorCredit ? (
        <div className="setup-credit">{['VB-Cable by VB-Audio', VBCABLE_URL, 'Donationware'].join(' · ')}</div>
      ) : null}
      <div className="setup-actions">
        {message === null ? (
          <button type="button" className="btn-link" disabled={installing} onClick={onInstall}>
            {installing ? <Placeholder className="placeholder-short" /> : 'Install VB-Cable'}
          </button>
        ) : null}
        <button type="button" className="btn-link" onClick={onRefresh}>
          Refresh
        </button>
      </div>
    </Alert>
  );
}
