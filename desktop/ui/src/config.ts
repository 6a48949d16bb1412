interface BuildSettings {
  LOCAL_API_BASE_URL?: string;
  API_BASE_URL?: string;
  HOSTED_API_BASE_URL?: string;
  SUPABASE_URL?: string;
  SUPABASE_ANON_KEY?: string;
  SITE_URL?: string;
  VBCABLE_URL?: string;
  DOWNLOADS_URL?: string;
}

declare const __TOLKARIS_BUILD_SETTINGS__: BuildSettings | undefined;

const settings: BuildSettings =
  typeof __TOLKARIS_BUILD_SETTINGS__ === 'undefined' ? {} : __TOLKARIS_BUILD_SETTINGS__;

function orDefault(value: string | undefined, fallback: string): string {
  return value === undefined ? fallback : value;
}

function nonEmptyOrDefault(value: string | undefined, fallback: string): string {
  return value === undefined || value === '' ? fallback : value;
}

export const APP_VERSION = '0.3.1';

export const API_BASE_URL = orDefault(settings.API_BASE_URL, 'http://127.0.0.1:8790');
export const LOCAL_API_BASE_URL = orDefault(settings.LOCAL_API_BASE_URL, API_BASE_URL);
export const HOSTED_API_BASE_URL = orDefault(settings.HOSTED_API_BASE_URL, 'https://api.tolkaris.app');

export const SUPABASE_URL = nonEmptyOrDefault(settings.SUPABASE_URL, 'https://tolkaris-auth.tolkaris.app');
export const SUPABASE_ANON_KEY = nonEmptyOrDefault(
  settings.SUPABASE_ANON_KEY,
  'sb_publishable_tolkarisDesktopClientKey0000000',
);

export const SITE_URL = nonEmptyOrDefault(settings.SITE_URL, 'https://tolkaris.app').replace(/\/+$/, '');
export const VBCABLE_URL = nonEmptyOrDefault(settings.VBCABLE_URL, 'https://vb-audio.com/Cable/');

// Where a full installer can be fetched by hand when an update is required.
export const DOWNLOADS_URL = nonEmptyOrDefault(settings.DOWNLOADS_URL, `${SITE_URL}/download/`);

export function downloadsHost(): string {
  try {
    return new URL(DOWNLOADS_URL).host;
  } catch {
    return DOWNLOADS_URL;
  }
}

export function siteAddress(path: string): string {
  return SITE_URL + path;
}
