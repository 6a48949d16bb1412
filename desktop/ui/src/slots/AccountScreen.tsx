import type { UserStatus } from '../api/types';

export interface AccountScreenProps {
  userStatus: UserStatus | undefined;
  provider: string | null;
  onBack: () => void;
  onSignOut: () => void;
}

// Account tab content: e-mail, sign-out, password change and account deletion.
export function AccountScreen(_props: AccountScreenProps) {
  return null;
}
