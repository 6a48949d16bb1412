import { apiFetch } from '../api/apiFetch';

export const CHANGE_PASSWORD_PATH = '/api/account/change-password';
export const DELETE_ACCOUNT_PATH = '/api/account/delete';

export type AccountAnswer =
  | { ok: true; message: string | null }
  | { ok: false; error: string };

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

// A request that reached the hosted service answers; one that could not be sent throws.
export async function sendAccountRequest(path: string, body?: Record<string, unknown>): Promise<AccountAnswer> {
  const response = await apiFetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let answer: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) answer = parsed as Record<string, unknown>;
  } catch {
    /* an unreadable body is judged by the status alone */
  }
  if (!response.ok || answer.ok === false) {
    return { ok: false, error: text(answer.error) ?? `Action failed (${response.status})` };
  }
  return { ok: true, message: text(answer.message) };
}
