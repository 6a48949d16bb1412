import type { NativeUpdate } from '../bridge/native';

export interface ReducedUpdate {
  version: string | null;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export function reduceUpdate(update: NativeUpdate | null): ReducedUpdate | null {
  if (!update) return null;
  return { version: update.version ?? null, date: update.date ?? null, body: update.body ?? null, rawJson: update.rawJson ?? null };
}

export function describeError(error: unknown): { name: string; message: string; stack?: string } {
  if (error instanceof Error) return { name: error.name, message: error.message, stack: error.stack };
  const message = typeof error === 'string' ? error : error === undefined || error === null ? '' : String(error);
  return { name: typeof error, message: message || 'Unknown updater error' };
}

export function logUpdateEvent(event: string, details: Record<string, unknown>): void {
  console.info(`[tolkaris-update] ${event}`, details);
}

export function logUpdateError(event: string, details: Record<string, unknown>): void {
  console.error(`[tolkaris-update] ${event}`, details);
}
