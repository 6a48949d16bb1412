/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Build-time settings come from the environment of the build; an absent one is left undefined
// so the interface applies its own default, an empty one is kept as it is.
function buildSetting(name: string): string | undefined {
  const value = process.env[name];
  return value === undefined ? undefined : value;
}

const settings = {
  LOCAL_API_BASE_URL: buildSetting('LOCAL_API_BASE_URL'),
  API_BASE_URL: buildSetting('API_BASE_URL'),
  HOSTED_API_BASE_URL: buildSetting('HOSTED_API_BASE_URL'),
  SUPABASE_URL: buildSetting('SUPABASE_URL'),
  SUPABASE_ANON_KEY: buildSetting('SUPABASE_ANON_KEY'),
  SITE_URL: buildSetting('SITE_URL'),
  VBCABLE_URL: buildSetting('VBCABLE_URL'),
  DOWNLOADS_URL: buildSetting('DOWNLOADS_URL'),
};

export default defineConfig({
  base: './',
  plugins: [react()],
  define: {
    __TOLKARIS_BUILD_SETTINGS__: JSON.stringify(settings),
  },
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          if (id.includes('@supabase')) return 'identity';
          if (id.includes('@radix-ui') || id.includes('sonner')) return 'primitives';
          return undefined;
        },
      },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Component tests type and click through real dialogs; a loaded two-core CI machine is slow at it.
    testTimeout: 20000,
  },
});
