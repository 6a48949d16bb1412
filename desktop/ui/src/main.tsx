import '@fontsource/host-grotesk/400.css';
import '@fontsource/host-grotesk/600.css';
import './styles.css';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { BootError } from './app/BootError';
import { ErrorBoundary } from './app/ErrorBoundary';

function mount(): void {
  document.documentElement.classList.add('dark');
  const root = document.getElementById('root');
  if (!root) throw new Error('Missing #root element');
  document.documentElement.dataset.tolkarisMounted = 'true';
  createRoot(root).render(
    <ErrorBoundary>
      <App />
    </ErrorBoundary>,
  );
}

try {
  mount();
} catch (error) {
  console.error('Tolkaris boot failed', error);
  const root = document.getElementById('root');
  if (root) {
    createRoot(root).render(<BootError error={error} />);
  }
}
