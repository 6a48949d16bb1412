// What a sign-in link leaves in the page address when the identity service sends the user back:
// an error, session tokens or an authorisation code, and the kind of flow that brought them.
export interface RedirectAddress {
  error: string | null;
  flow: string | null;
  tokens: { accessToken: string; refreshToken: string } | null;
  code: string | null;
}

export function parseRedirectAddress(hash: string, search: string): RedirectAddress {
  const fragment = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  const query = new URLSearchParams(search);
  const error =
    fragment.get('error_description') ?? query.get('error_description') ?? fragment.get('error') ?? query.get('error');
  // Both tokens come from the same place: the fragment when it holds both, else the query.
  const tokenSource = fragment.get('access_token') && fragment.get('refresh_token') ? fragment : query;
  const accessToken = tokenSource.get('access_token');
  const refreshToken = tokenSource.get('refresh_token');
  return {
    error: error || null,
    flow: query.get('flow') ?? fragment.get('type') ?? query.get('type'),
    tokens: accessToken && refreshToken ? { accessToken, refreshToken } : null,
    code: query.get('code') || null,
  };
}

export function pageRedirectAddress(): RedirectAddress {
  return parseRedirectAddress(window.location.hash, window.location.search);
}

// Drops query and fragment, so a reload never replays a used link.
export function cleanPageAddress(): void {
  try {
    window.history.replaceState(window.history.state, '', window.location.origin + window.location.pathname);
  } catch {
    /* an address that cannot be rewritten is left as it is */
  }
}
