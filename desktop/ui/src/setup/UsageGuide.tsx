import { Fragment, type ReactNode } from 'react';
import { VBCABLE_URL } from '../config';
import { installsVendorCable, systemName, type SystemName } from '../lib/platform';
import { Icon } from '../ui/Icon';
import { virtualMicrophoneWords } from './virtualMicrophoneWords';
import { Button } from '../ui/Button';

interface Section {
  heading: string;
  items: ReactNode[];
}

const PRIVACY_PLACE: Record<SystemName, string> = {
  macOS: 'Privacy & Security',
  Windows: 'Privacy & security',
  Linux: 'Settings > Privacy',
};

export function guideSections(system = systemName(), vendorCredit = installsVendorCable()): Section[] {
  const words = virtualMicrophoneWords(system);
  const beforeYouStart: ReactNode[] = [
    'Select your microphone and speakers in your system sound settings.',
    `Allow microphone access for Tolkaris in ${PRIVACY_PLACE[system]}.`,
    words.guideBeforeYouStart,
  ];
  if (vendorCredit) {
    beforeYouStart.push(
      <>
        VB-Cable is a VB-Audio donationware app from {VBCABLE_URL}. Donations or paid licenses are welcome if you find it
        useful.
      </>,
    );
  }
  return [
    { heading: 'Before you start', items: beforeYouStart },
    {
      heading: 'Set up translation',
      items: [
        'Choose the language you speak.',
        'Choose the language you want to translate into.',
        'Create a personal voice if desired.',
      ],
    },
    {
      heading: 'Listen mode',
      items: [
        'You hear the translated speech through your speakers or headphones. Other call participants do not hear your translation.',
        'Click Listen.',
        'Speak into your microphone.',
      ],
    },
    {
      heading: 'Broadcast mode',
      items: [
        words.guideBroadcastIntro,
        words.guideBroadcastInstall,
        `In Zoom, Meet, Discord, Teams, or another app, select ${words.deviceName} as the microphone.`,
        'Click Broadcast in Tolkaris.',
      ],
    },
    {
      heading: 'Troubleshooting',
      items: [
        'If Broadcast is unavailable, click Refresh.',
        words.guideTroubleshooting,
        'Verify that the correct microphone is selected in your meeting app.',
        'Restart the meeting app if it does not detect newly installed audio devices.',
      ],
    },
  ];
}

export interface UsageGuideProps {
  onBack: () => void;
}

export function UsageGuide({ onBack }: UsageGuideProps) {
  return (
    <section className="usage-guide" data-testid="usage-guide">
      <div className="guide-header">
        <Button variant="tertiary" className="btn-square" aria-label="Back to main" onClick={onBack}>
          <Icon src="/icons/back.svg" size={24} />
        </Button>
        <div>
          <h1 className="guide-heading">Usage guide</h1>
          <p className="secondary-text guide-subtitle">Step-by-step setup for testing and broadcasting</p>
        </div>
      </div>
      {guideSections().map((section) => (
        <Fragment key={section.heading}>
          <hr className="guide-divider" />
          <div className="guide-section">
            <h2 className="guide-section-heading">{section.heading}</h2>
            <ol className="guide-list">
              {section.items.map((item, index) => (
                <li key={index}>{item}</li>
              ))}
            </ol>
          </div>
        </Fragment>
      ))}
    </section>
  );
}
