import type { UpdatePolicy } from '../app/uiState';

export interface UpdateRequiredScreenProps {
  policy: UpdatePolicy;
}

// Screen that blocks the interface while a mandatory update is pending.
export function UpdateRequiredScreen(_props: UpdateRequiredScreenProps) {
  return null;
}
