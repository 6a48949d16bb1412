import type { AppState, CustomVoiceState, SelectOption } from '../api/types';

export interface PersonalVoicePanelProps {
  customVoice: CustomVoiceState | null | undefined;
  targetLanguage: string;
  languageOptions: SelectOption[];
  refreshAppState: () => Promise<AppState | null>;
  openCreatorSignal: number;
}

// Personal voice card with its creator, replacement and deletion dialogs.
export function PersonalVoicePanel(_props: PersonalVoicePanelProps) {
  return null;
}
