// The preview states in which the backend runs a translation session (a test or a broadcast).
export type SessionPreview = 'testing' | 'broadcasting';

export function isSessionPreview(state: string | null | undefined): state is SessionPreview {
  return state === 'testing' || state === 'broadcasting';
}
