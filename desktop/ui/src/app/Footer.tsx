import { siteAddress } from '../config';
import { openExternal } from '../bridge/openExternal';

function openSitePage(path: string): void {
  openExternal(siteAddress(path), false).catch((error: unknown) => console.error('Failed to open link', error));
}

export function Footer({ onUsageGuide }: { onUsageGuide: () => void }) {
  return (
    <footer className="app-footer">
      <button type="button" className="footer-link" onClick={onUsageGuide}>
        Usage guide
      </button>
      <span aria-hidden="true">•</span>
      <button type="button" className="footer-link" onClick={() => openSitePage('/terms-conditions/')}>
        Terms &amp; Conditions
      </button>
      <span aria-hidden="true">•</span>
      <button type="button" className="footer-link" onClick={() => openSitePage('/privacy-policy')}>
        Privacy Policy
      </button>
      <span aria-hidden="true">•</span>
      <button type="button" className="footer-link" onClick={() => openSitePage('/support/')}>
        Support
      </button>
    </footer>
  );
}
