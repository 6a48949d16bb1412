import { useRef, useState } from 'react';
import { toast } from 'sonner';
import { DOWNLOADS_URL, downloadsHost } from '../config';
import type { NativeUpdate } from '../bridge/native';
import type { UpdatePolicy } from '../state/uiState';
import { openExternal } from '../bridge/openExternal';
import { Button } from '../ui/Button';
import { Placeholder } from '../ui/Placeholder';
import { TOAST_IDS } from '../ui/toasts';
import { describeError, logUpdateError, logUpdateEvent, reduceUpdate } from './updateEvents';

const UNLIMITED = { id: TOAST_IDS.updateAvailable, duration: Number.POSITIVE_INFINITY };

export interface UpdateRequiredScreenProps {
  policy: UpdatePolicy;
  nativeUpdate?: NativeUpdate | null;
  open?: (url: string, notifyApp: boolean) => Promise<void>;
}

export function UpdateRequiredScreen({ policy, nativeUpdate = null, open = openExternal }: UpdateRequiredScreenProps) {
  const [opening, setOpening] = useState(false);
  // A ref as well as state, so a second press in the same turn is ignored too.
  const busy = useRef(false);
  const installerUrl = policy.downloadUrl;

  async function downloadInstaller(): Promise<void> {
    if (busy.current) return;
    if (!installerUrl) {
      toast.error('Installer link is unavailable', {
        ...UNLIMITED,
        description: `Open ${DOWNLOADS_URL} to install the latest version.`,
      });
      return;
    }
    busy.current = true;
    setOpening(true);
    logUpdateEvent('required_update_installer_open_started', {
      version: policy.version,
      installerUrl,
      policy,
      nativeUpdate: reduceUpdate(nativeUpdate),
    });
    toast.loading('Opening installer', { ...UNLIMITED, description: 'Run the downloaded installer to update Tolkaris' });
    try {
      await open(installerUrl, false);
      logUpdateEvent('required_update_installer_opened', { version: policy.version, installerUrl });
      toast.info('Run the Tolkaris installer', { ...UNLIMITED, description: 'or use the link below:' });
    } catch (error) {
      logUpdateError('required_update_installer_open_failed', {
        version: policy.version,
        installerUrl,
        error: describeError(error),
      });
      busy.current = false;
      setOpening(false);
      toast.error('Installer could not be opened', {
        ...UNLIMITED,
        description: `Please download it manually from ${downloadsHost()}`,
      });
    }
  }

  return (
    <main className="center-screen" data-testid="update-required">
      <div className="update-column">
        <img src="/logo-icon.svg" alt="" width={64} height={64} />
        <div className="update-heading">
          <h1 className="screen-heading">Update required</h1>
          <p className="update-text">Download and install the latest version.</p>
        </div>
        <div className="update-version-box">
          <div className="update-version">Tolkaris {policy.version}</div>
          <div className="secondary-text">Latest stable version</div>
        </div>
        <Button variant="secondary" fullWidth disabled={opening} onClick={() => void downloadInstaller()}>
          {opening ? <Placeholder className="placeholder-short" /> : 'Download installer'}
        </Button>
        <p className="secondary-text update-small">or use the link below:</p>
        {installerUrl ? (
          <a
            className="update-link"
            href={installerUrl}
            onClick={(event) => {
              event.preventDefault();
              void open(installerUrl, false).catch(() => undefined);
            }}
          >
            {installerUrl}
          </a>
        ) : (
          <span className="secondary-text update-link-plain">{DOWNLOADS_URL}</span>
        )}
      </div>
    </main>
  );
}
