export interface MappedError {
  title: string;
  description: string;
}

const RULES: { match: string[]; title: string; description: string }[] = [
  {
    match: ['no speech detected'],
    title: 'Session stopped because no speech was detected',
    description: 'Tolkaris ended the session after a long silence. Start again when you are ready.',
  },
  {
    match: ['maximum session time'],
    title: 'Session time limit reached',
    description: 'Tolkaris stopped this session automatically after the maximum session time.',
  },
  {
    match: ['account status could not be', 'could not verify'],
    title: 'Account status could not be verified',
    description: 'Check your connection and try again',
  },
  {
    match: ['personal voice is not ready'],
    title: 'Personal voice is not ready yet',
    description: 'Wait a moment, then try again',
  },
  {
    match: ['translation engine stopped'],
    title: 'Translation stopped',
    description: 'Check your microphone and connection, then start again',
  },
];

export function mapSessionError(message: string | null | undefined): MappedError {
  const lower = (message ?? '').toLowerCase();
  const rule = RULES.find((candidate) => candidate.match.some((fragment) => lower.includes(fragment)));
  if (rule) return { title: rule.title, description: rule.description };
  return { title: 'Translation could not be started', description: message || 'Try again in a moment' };
}

// Microphone problems have their own alert, so they never appear in the general error alert.
export function mainTabErrorText(lastStartError: string | null, sessionError: string | null | undefined): string | null {
  if (lastStartError && !lastStartError.toLowerCase().includes('microphone access')) return lastStartError;
  if (sessionError && !sessionError.toLowerCase().includes('microphone access')) return sessionError;
  return null;
}

const PERSONAL_VOICE_NEEDED = [
  'personal voice is required',
  'create your personal voice',
  'personal voice is disabled',
  'personal voice is not available',
];

export function saysPersonalVoiceNeeded(message: string): boolean {
  const lower = message.toLowerCase();
  return PERSONAL_VOICE_NEEDED.some((fragment) => lower.includes(fragment));
}
