import { Icon } from '../ui/Icon';
import { LoadingAnimation } from '../ui/LoadingAnimation';
import type { Tab } from '../state/uiState';
import { Button } from '../ui/Button';

export interface HeaderProps {
  activeTab: Tab;
  onTab: (tab: Tab) => void;
}

export function Header({ activeTab, onTab }: HeaderProps) {
  return (
    <header className="app-header">
      <Button variant="plain" className="brand" aria-label="Back to main" onClick={() => onTab('main')}>
        <span className="brand-mark">
          <img src="/logo-icon.svg" alt="" className="brand-logo" />
          <span className="brand-animation">
            <LoadingAnimation size={40} />
          </span>
        </span>
        <span className="brand-text">
          <span className="brand-beta">Beta</span>
          <span className="brand-name">Tolkaris</span>
        </span>
      </Button>
      <div className="header-actions">
        <Button
          variant="secondary"
          className="btn-square"
          aria-label="Open usage guide"
          disabled={activeTab === 'guide'}
          onClick={() => onTab('guide')}
        >
          <Icon src="/icons/help.svg" size={24} />
        </Button>
        <Button
          variant="secondary"
          className="btn-square"
          aria-label="Open account"
          disabled={activeTab === 'account'}
          onClick={() => onTab('account')}
        >
          <Icon src="/icons/account.svg" size={24} />
        </Button>
      </div>
    </header>
  );
}
