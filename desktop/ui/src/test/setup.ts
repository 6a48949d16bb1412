import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  // Tests of plain modules run without a page.
  if (typeof window === 'undefined') return;
  cleanup();
  delete window.__TOLKARIS_BRIDGE__;
  window.localStorage.clear();
});
