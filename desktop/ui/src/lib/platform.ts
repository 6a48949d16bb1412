export interface PlatformId {
  target: 'windows' | 'darwin';
  arch: 'x86_64' | 'aarch64';
}

export function detectPlatform(nav: { platform?: string; userAgent?: string } = navigator): PlatformId {
  const name = nav.platform ? nav.platform : nav.userAgent ?? '';
  return /win/i.test(name) ? { target: 'windows', arch: 'x86_64' } : { target: 'darwin', arch: 'aarch64' };
}

export function platformHeaderValue(platform: PlatformId = detectPlatform()): string {
  return `${platform.target}-${platform.arch}`;
}
