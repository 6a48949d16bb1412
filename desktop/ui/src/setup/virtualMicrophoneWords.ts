import { systemName, type SystemName } from '../lib/platform';

// How the interface speaks of the virtual microphone Broadcast plays into. Windows and macOS install
// the vendor's cable; on Linux Tolkaris adds its own device to the sound server, which the user then
// sees under its own name in the system's sound settings and in every meeting app.
export interface VirtualMicrophoneWords {
  // The device the user picks as the microphone in a meeting app.
  deviceName: string;
  cardTitle: string;
  cardText: string;
  installLabel: string;
  installedWithoutDevice: string;
  installFailed: string;
  onboardingTitle: string;
  onboardingText: string;
  meetingAppImageAlt: string;
  guideBeforeYouStart: string;
  guideBroadcastIntro: string;
  guideBroadcastInstall: string;
  guideTroubleshooting: string;
}

export const LINUX_VIRTUAL_MICROPHONE = 'Tolkaris Virtual Microphone';

const VENDOR_CABLE: VirtualMicrophoneWords = {
  deviceName: 'VB-Cable',
  cardTitle: 'VB-Cable required for Broadcast',
  cardText:
    'Tolkaris uses VB-Cable to send translated speech to Zoom, Google Meet, Discord, Teams, and other apps. The VB-Cable installer may ask for administrator approval and a reboot.',
  installLabel: 'Install VB-Cable',
  installedWithoutDevice: 'VB-Cable installer finished or closed. Reboot if VB-Audio requested it, then click Refresh.',
  installFailed: 'Failed to install VB-Cable',
  onboardingTitle: 'VB-Cable setup',
  onboardingText:
    'Tolkaris uses VB-Cable to send translated speech to Zoom, Google Meet, Discord, Teams, and other apps. Install VB-Cable when Tolkaris asks for it.',
  meetingAppImageAlt: 'Meeting app audio settings with VB-Cable selected',
  guideBeforeYouStart: 'Install VB-Cable if you want to use Broadcast mode.',
  guideBroadcastIntro:
    'Your translated speech is sent to other apps through VB-Cable, so participants can hear it. You will not hear your own translated voice in this mode.',
  guideBroadcastInstall: 'Install VB-Cable.',
  guideTroubleshooting: 'Verify that VB-Cable is installed.',
};

const LINUX: VirtualMicrophoneWords = {
  deviceName: LINUX_VIRTUAL_MICROPHONE,
  cardTitle: 'Virtual microphone required for Broadcast',
  cardText: `Tolkaris sends translated speech to Zoom, Google Meet, Discord, Teams, and other apps through ${LINUX_VIRTUAL_MICROPHONE}, a device it adds to your system's sound settings. It stays until your computer or its sound server restarts; then add it again here.`,
  installLabel: `Add ${LINUX_VIRTUAL_MICROPHONE}`,
  installedWithoutDevice: `${LINUX_VIRTUAL_MICROPHONE} did not appear in your system's sound settings. Check that sound works on your computer, then click Refresh.`,
  installFailed: `Failed to add ${LINUX_VIRTUAL_MICROPHONE}`,
  onboardingTitle: 'Virtual microphone setup',
  onboardingText: `Tolkaris sends translated speech to Zoom, Google Meet, Discord, Teams, and other apps through ${LINUX_VIRTUAL_MICROPHONE}. Add it when Tolkaris asks for it; it then appears in your system's sound settings.`,
  meetingAppImageAlt: `Meeting app audio settings with ${LINUX_VIRTUAL_MICROPHONE} selected`,
  guideBeforeYouStart: `Add ${LINUX_VIRTUAL_MICROPHONE} if you want to use Broadcast mode.`,
  guideBroadcastIntro: `Your translated speech is sent to other apps through ${LINUX_VIRTUAL_MICROPHONE}, so participants can hear it. You will not hear your own translated voice in this mode.`,
  guideBroadcastInstall: `Add ${LINUX_VIRTUAL_MICROPHONE} from the setup card in Tolkaris.`,
  guideTroubleshooting: `Verify that ${LINUX_VIRTUAL_MICROPHONE} is listed in your system's sound settings; after a restart, add it again.`,
};

export function virtualMicrophoneWords(system: SystemName = systemName()): VirtualMicrophoneWords {
  return system === 'Linux' ? LINUX : VENDOR_CABLE;
}
