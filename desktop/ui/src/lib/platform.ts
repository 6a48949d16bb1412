// Names used by the shell's updater and the hosted update policy for the running system.
export interface PlatformId {
  target: 'windows' | 'darwin' | 'linux';
  arch: 'x86_64' | 'aarch64';
}

export type SystemName = 'Windows' | 'macOS' | 'Linux';

interface NavigatorLike {
  platform?: string;
  userAgent?: string;
}

function platformText(nav: NavigatorLike): string {
  return nav.platform ? nav.platform : nav.userAgent ?? '';
}

export function detectPlatform(nav: NavigatorLike = navigator): PlatformId {
  const name = platformText(nav);
  if (/win/i.test(name)) return { target: 'windows', arch: 'x86_64' };
  if (/linux|x11|cros/i.test(name) && !/android/i.test(name)) {
    // Both texts are read: WebKitGTK may report only "Linux" as the platform name.
    const both = `${nav.platform ?? ''} ${nav.userAgent ?? ''}`;
    return { target: 'linux', arch: /aarch64|arm64|armv8/i.test(both) ? 'aarch64' : 'x86_64' };
  }
  return { target: 'darwin', arch: 'aarch64' };
}

export function platformHeaderValue(platform: PlatformId = detectPlatform()): string {
  return `${platform.target}-${platform.arch}`;
}

export function systemName(platform: PlatformId = detectPlatform()): SystemName {
  if (platform.target === 'windows') return 'Windows';
  if (platform.target === 'linux') return 'Linux';
  return 'macOS';
}

// Where the user allows an application to use the microphone, in that system's own words.
export function microphonePrivacyPath(system: SystemName = systemName()): string {
  if (system === 'Windows') return 'Settings > Privacy & security > Microphone';
  if (system === 'Linux') return 'Settings > Privacy > Microphone';
  return 'System Settings > Privacy & Security > Microphone';
}

// The vendor's cable is what gets installed on Windows and macOS; on Linux the installer builds
// the cable from the sound server, so the vendor is not credited there.
export function installsVendorCable(platform: PlatformId = detectPlatform()): boolean {
  return platform.target !== 'linux';
}
