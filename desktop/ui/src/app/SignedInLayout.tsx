import type { ReactNode } from 'react';
import { Footer } from './Footer';
import { Header } from './Header';
import type { Tab } from '../state/uiState';

export interface SignedInLayoutProps {
  activeTab: Tab;
  onTab: (tab: Tab) => void;
  children: ReactNode;
}

export function SignedInLayout({ activeTab, onTab, children }: SignedInLayoutProps) {
  return (
    <div className="signed-in-layout">
      <Header activeTab={activeTab} onTab={onTab} />
      <div className="app-scroll">
        <main className="app-content" data-testid={`tab-${activeTab}`}>
          {children}
        </main>
        <Footer onUsageGuide={() => onTab('guide')} />
      </div>
    </div>
  );
}
