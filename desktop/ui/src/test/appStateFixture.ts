import type { AppState } from '../api/types';
import { IDLE_SESSION_STATUS } from '../api/types';

export function appStateFixture(overrides: Partial<AppState> = {}): AppState {
  return {
    screen: 'main',
    previewState: 'quick_expanded',
    settings: { fromLanguage: 'Auto-detect', toLanguage: 'English', latencyMode: 'lab' },
    settingsOptions: {
      sourceLanguages: [{ value: 'auto', label: 'Auto-detect' }],
      languages: [
        { value: 'English', label: 'English' },
        { value: 'German', label: 'German' },
      ],
    },
    audioDevices: { virtualAudioInstalled: true },
    userStatus: {
      isLoggedIn: true,
      email: 'demo@tolkaris.test',
      status_verified: true,
      custom_voice: { can_use: true, status: 'ready' },
    },
    user: { email: 'demo@tolkaris.test' },
    customVoice: { can_use: true, status: 'ready', ui_state: 'ready', uiState: 'ready' },
    sessionStatus: { ...IDLE_SESSION_STATUS },
    translationLog: [],
    ...overrides,
  };
}
