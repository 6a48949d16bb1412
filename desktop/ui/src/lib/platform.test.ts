import { describe, expect, it } from 'vitest';
import { detectPlatform, installsVendorCable, microphonePrivacyPath, systemName } from './platform';

describe('platform identifier', () => {
  it.each([
    [{ platform: 'Win32', userAgent: '' }, 'windows', 'x86_64'],
    [{ platform: '', userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' }, 'windows', 'x86_64'],
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, 'linux', 'x86_64'],
    [{ platform: 'Linux aarch64', userAgent: 'Mozilla/5.0 (X11; Linux aarch64)' }, 'linux', 'aarch64'],
    // WebKitGTK can report a bare platform name; the user agent still tells the architecture.
    [{ platform: 'Linux', userAgent: 'Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/605.1.15' }, 'linux', 'aarch64'],
    [{ platform: '', userAgent: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0)' }, 'linux', 'x86_64'],
    [{ platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, 'darwin', 'aarch64'],
  ])('%o is %s %s', (nav, target, arch) => {
    expect(detectPlatform(nav)).toEqual({ target, arch });
  });

  it('names the running system in the texts that point the user to its settings', () => {
    const linux = detectPlatform({ platform: 'Linux x86_64' });
    expect(systemName(linux)).toBe('Linux');
    expect(microphonePrivacyPath('Linux')).not.toMatch(/System Settings|macOS/);
    expect(microphonePrivacyPath('macOS')).toBe('System Settings > Privacy & Security > Microphone');
    expect(installsVendorCable(linux)).toBe(false);
    expect(installsVendorCable(detectPlatform({ platform: 'Win32' }))).toBe(true);
  });
});
