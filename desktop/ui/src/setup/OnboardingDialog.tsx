import { systemName } from '../lib/platform';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { ONBOARDING_LAST_PAGE } from './onboarding';
import { virtualMicrophoneWords } from './virtualMicrophoneWords';

interface Page {
  title: string;
  text: string;
  image?: { src: string; alt: string };
}

export function onboardingPages(system = systemName()): Page[] {
  const words = virtualMicrophoneWords(system);
  return [
    {
      title: 'Welcome to Tolkaris',
      text: 'Sorry to ask you to complete a short setup guide before you start. It helps you set up Tolkaris correctly and use Listen and Broadcast with confidence.',
    },
    {
      title: 'System sound',
      text: `Tolkaris uses the microphone and speakers selected in ${system} Sound settings.`,
    },
    {
      title: words.onboardingTitle,
      text: words.onboardingText,
      image: {
        src: '/onboarding/system-audio-settings.svg',
        alt: `${system} Sound settings with the personal microphone selected`,
      },
    },
    {
      title: 'Listen mode',
      text: 'Use Listen mode to hear the translated voice yourself before a meeting. Only you hear the translation.',
    },
    {
      title: 'Broadcast mode',
      text: 'Use Broadcast mode when you want Zoom, Meet, Discord, Teams, or other apps to receive the translated voice. Other participants hear the translation.',
      image: { src: '/onboarding/meeting-tool-audio-settings.svg', alt: words.meetingAppImageAlt },
    },
  ];
}

export interface OnboardingDialogProps {
  open: boolean;
  step: number;
  onStep: (step: number) => void;
  onFinish: () => void;
}

export function OnboardingDialog({ open, step, onStep, onFinish }: OnboardingDialogProps) {
  const pages = onboardingPages();
  const page = pages[Math.min(Math.max(step, 0), ONBOARDING_LAST_PAGE)];
  const last = step >= ONBOARDING_LAST_PAGE;
  return (
    <Dialog
      open={open}
      onOpenChange={() => undefined}
      eyebrow={step > 0 ? `Step ${step} of ${ONBOARDING_LAST_PAGE}` : null}
      title={page.title}
      showClose={false}
      dismissible={false}
      moveFocusOnOpen={false}
      testId="onboarding-dialog"
      footer={
        <>
          {step >= 2 ? (
            <Button variant="tertiary" onClick={() => onStep(step - 1)}>
              Back
            </Button>
          ) : null}
          <Button variant="secondary" onClick={() => (last ? onFinish() : onStep(step + 1))}>
            {last ? 'Got it' : 'Next'}
          </Button>
        </>
      }
    >
      {page.image ? <img className="dialog-illustration" src={page.image.src} alt={page.image.alt} /> : null}
      <p className="dialog-text">{page.text}</p>
    </Dialog>
  );
}
