import { Icon } from '../ui/Icon';
import { LoadingAnimation } from '../ui/LoadingAnimation';
import type { Tab } from '../state/uiState';

export interface HeaderProps {
  activeTab: Tab;
  onTab: (tab: Tab) => void;
}

export function Header({ activeTab, onTab }: HeaderProps) {
  return (
    <header className="app-header">
      <button type="button" className="brand" aria-label="Back to main" onClick={() => onTab('main')}>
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
      </button>
      <div className="header-actions">
        <button
          type="button"
          className="btn btn-secondary btn-square"
          aria-label="Open usage guide"
          disabled={activeTab === 'guide'}
          onClick={() => onTab('guide')}
        >
          <Icon src="/icons/help.svg" size={24} />
        </button>
        <button
          type="button"
          className="btn btn-secondary btn-square"
          aria-label="Open account"
          disabled={activeTab === 'account'}
          onClick={() => onTab('account')}
        >
          <Icon src="/icons/account.svg" size={24} />
        </button>
      </div>
    </header>
  );
}
