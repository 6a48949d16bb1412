import { isInsideShell, native } from './native';

export const EXTERNAL_URL_OPENED_EVENT = 'tolkaris:external-url-opened';

export async function openExternal(url: string, notifyApp = true): Promise<void> {
  if (notifyApp) window.dispatchEvent(new CustomEvent<string>(EXTERNAL_URL_OPENED_EVENT, { detail: url }));
  if (!isInsideShell()) {
    window.location.assign(url);
    return;
  }
  try {
    await native.openExternalUrl(url);
  } catch (error) {
    const opened = window.open(url, '_blank', 'noopener,noreferrer');
    if (!opened) throw error;
  }
}
