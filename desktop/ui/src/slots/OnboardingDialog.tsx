export interface OnboardingDialogProps {
  open: boolean;
  step: number;
  userId: string | null;
}

// One-time setup guide shown to a new user.
export function OnboardingDialog(_props: OnboardingDialogProps) {
  return null;
}
