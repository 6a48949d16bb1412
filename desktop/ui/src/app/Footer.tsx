import { siteAddress } from '../config';
import { openExternal } from '../bridge/openExternal';
import { Button } from '../ui/Button';

function openSitePage(path: string): void {
  openExternal(siteAddress(path), false).catch((error: unknown) => console.error('Failed to open link', error));
}

export function Footer({ onUsageGuide }: { onUsageGuide: () => void }) {
  return (
    <footer className="app-footer">
      <Button variant="plain" className="footer-link" onClick={onUsageGuide}>
        Usage guide
      </Button>
      <span aria-hidden="true">•</span>
      <Button variant="plain" className="footer-link" onClick={() => openSitePage('/terms-conditions/')}>
        Terms &amp; Conditions
      </Button>
      <span aria-hidden="true">•</span>
      <Button variant="plain" className="footer-link" onClick={() => openSitePage('/privacy-policy')}>
        Privacy Policy
      </Button>
      <span aria-hidden="true">•</span>
      <Button variant="plain" className="footer-link" onClick={() => openSitePage('/support/')}>
        Support
      </Button>
    </footer>
  );
}
