import { apiFetch } from '../api/apiFetch';
import { isInsideShell, native } from '../bridge/native';
import type { Subscribable } from '../lib/store';

export type TranscriptFormat = 'txt' | 'srt';
export type ExportOutcome = 'saved' | 'downloaded' | 'cancelled';

const MIME: Record<TranscriptFormat, string> = {
  txt: 'text/plain;charset=utf-8',
  srt: 'application/x-subrip;charset=utf-8',
};

// "tolkaris-transcript-2026-03-04-1530.srt", so exports of several sessions do not overwrite.
export function transcriptFileName(format: TranscriptFormat, now: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const stamp = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}`;
  return `tolkaris-transcript-${stamp}.${format}`;
}

async function errorOf(response: Response): Promise<string> {
  try {
    const body = (await response.json()) as { error?: string };
    if (body.error) return body.error;
  } catch {
    // Not a JSON answer; the status says enough.
  }
  return `The transcript could not be loaded (${response.status}).`;
}

// Fetches the newest session's transcript and hands it to the user: the shell's save dialog in
// the window, a download in a browser. Rejects with a readable message.
export async function exportTranscript(format: TranscriptFormat): Promise<ExportOutcome> {
  const response = await apiFetch(`/api/session/transcript?format=${format}`);
  if (!response.ok) throw new Error(await errorOf(response));
  const content = await response.text();
  const name = transcriptFileName(format);
  if (isInsideShell()) {
    const result = await native.saveTextFile(name, content);
    return result.saved ? 'saved' : 'cancelled';
  }
  const url = URL.createObjectURL(new Blob([content], { type: MIME[format] }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    URL.revokeObjectURL(url);
  }
  return 'downloaded';
}

// Whether a session ran in this window, so its transcript can still be exported after it ended.
let sessionSeen = false;
const listeners = new Set<() => void>();

export function noteSessionSeen(): void {
  if (sessionSeen) return;
  sessionSeen = true;
  for (const listener of listeners) listener();
}

export function hasSeenSession(): boolean {
  return sessionSeen;
}

export function subscribeSessionSeen(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export const sessionSeenStore: Subscribable<boolean> = { get: hasSeenSession, subscribe: subscribeSessionSeen };
