export interface UsageGuideProps {
  onBack: () => void;
}

// Usage guide tab content.
export function UsageGuide(_props: UsageGuideProps) {
  return null;
}
