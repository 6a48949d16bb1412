import { fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { CLOSED_DIALOGS, initialUiState, type UiState } from '../state/uiState';
import { Store } from '../lib/store';
import { Dialog } from '../ui/Dialog';
import { openDialogs } from '../ui/openDialogs';
import { appStateFixture } from '../test/appStateFixture';
import { markOnboardingCompleted, shouldOpenOnboarding, type OnboardingConditions } from './onboarding';
import { OnboardingDialog } from './OnboardingDialog';
import { PrepareCallMicrophoneDialog } from './PrepareCallMicrophoneDialog';
import { guideSections } from './UsageGuide';
import { VirtualMicrophoneCard } from './VirtualMicrophoneCard';
import { createVirtualMicrophone, VIRTUAL_MICROPHONE_CHECK_FAILED } from './virtualMicrophone';
import { virtualMicrophoneWords } from './virtualMicrophoneWords';
import { onboardingPages } from './OnboardingDialog';
import type { SystemName } from '../lib/platform';

const WINDOWS = virtualMicrophoneWords('Windows');

const READY: OnboardingConditions = {
  userId: 'user-1',
  appStateLoaded: true,
  loggedIn: true,
  accountVerified: true,
  activeTab: 'main',
  sessionRunning: false,
  sessionStarting: null,
  dialogs: CLOSED_DIALOGS,
  otherDialogsOpen: 0,
};

describe('onboarding conditions', () => {
  it.each<[string, Partial<OnboardingConditions>]>([
    ['no user', { userId: null }],
    ['app state not loaded', { appStateLoaded: false }],
    ['account not verified', { accountVerified: false }],
    ['guide tab shown', { activeTab: 'guide' }],
    ['a session runs', { sessionRunning: true }],
    ['a session is being started', { sessionStarting: 'broadcasting' }],
    ['the prepare-call dialog is open', { dialogs: { ...CLOSED_DIALOGS, prepareCall: true } }],
    ['a dialog of another screen is open', { otherDialogsOpen: 1 }],
    ['already open', { dialogs: { ...CLOSED_DIALOGS, onboarding: true } }],
  ])('does not open with %s', (_name, change) => {
    expect(shouldOpenOnboarding(READY)).toBe(true);
    expect(shouldOpenOnboarding({ ...READY, ...change })).toBe(false);
  });

  it('is finished per user', () => {
    markOnboardingCompleted('user-1');
    expect(window.localStorage.getItem('tolkaris_onboarding_completed_v1:user-1')).toBe('true');
    expect(shouldOpenOnboarding(READY)).toBe(false);
    expect(shouldOpenOnboarding({ ...READY, userId: 'user-2' })).toBe(true);
  });

  it('counts the dialogs open anywhere in the interface', () => {
    const { rerender, unmount } = render(<Dialog open title="Other" onOpenChange={() => undefined} />);
    expect(openDialogs.get().count).toBe(1);
    rerender(<Dialog open={false} title="Other" onOpenChange={() => undefined} />);
    expect(openDialogs.get().count).toBe(0);
    rerender(<Dialog open title="Other" onOpenChange={() => undefined} />);
    unmount();
    expect(openDialogs.get().count).toBe(0);
  });

  it('reads a value other than "true" as not finished', () => {
    window.localStorage.setItem('tolkaris_onboarding_completed_v1:user-1', 'yes');
    expect(shouldOpenOnboarding(READY)).toBe(true);
  });
});

function OnboardingHarness({ onFinish }: { onFinish: () => void }) {
  const [step, setStep] = useState(0);
  const [open, setOpen] = useState(true);
  return (
    <OnboardingDialog
      open={open}
      step={step}
      onStep={setStep}
      onFinish={() => {
        onFinish();
        setOpen(false);
      }}
    />
  );
}

describe('onboarding dialog', () => {
  it('walks five pages with step labels from page 1 and ends with "Got it"', async () => {
    const user = userEvent.setup();
    const onFinish = vi.fn();
    render(<OnboardingHarness onFinish={onFinish} />);
    const dialog = screen.getByTestId('onboarding-dialog');
    expect(screen.getByRole('heading', { name: 'Welcome to Tolkaris' })).toBeInTheDocument();
    expect(dialog).not.toHaveTextContent(/Step \d of 4/);
    expect(screen.queryByRole('button', { name: 'Back' })).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Close' })).not.toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'Next' }));
    expect(dialog).toHaveTextContent('Step 1 of 4');
    expect(screen.queryByRole('button', { name: 'Back' })).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Next' }));
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(dialog).toHaveTextContent('Step 1 of 4');
    for (let i = 0; i < 3; i += 1) await user.click(screen.getByRole('button', { name: 'Next' }));
    expect(dialog).toHaveTextContent('Step 4 of 4');
    expect(screen.getByRole('img', { name: virtualMicrophoneWords().meetingAppImageAlt })).toBeInTheDocument();

    await user.keyboard('{Escape}');
    fireEvent.pointerDown(document.body);
    expect(screen.getByTestId('onboarding-dialog')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'Got it' }));
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('onboarding-dialog')).not.toBeInTheDocument();
  });
});

function virtualMicrophoneWith(options: {
  check?: () => Promise<boolean>;
  install?: () => Promise<unknown>;
  backend?: boolean | undefined | Error;
}) {
  const ui = new Store<UiState>(initialUiState());
  const refreshAppState = vi.fn(async () => {
    if (options.backend instanceof Error) throw options.backend;
    return appStateFixture({ audioDevices: options.backend === undefined ? {} : { virtualAudioInstalled: options.backend } });
  });
  const mic = createVirtualMicrophone({
    ui,
    insideShell: () => true,
    check: options.check ?? (async () => true),
    install: options.install ?? (async () => null),
    refreshAppState,
    words: WINDOWS,
  });
  return { ui, mic, refreshAppState };
}

describe('virtual microphone', () => {
  it('reports a failed check as not installed with the retry message', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { ui, mic } = virtualMicrophoneWith({ check: async () => Promise.reject(new Error('no shell')) });
    expect(await mic.check()).toBe(false);
    expect(ui.get()).toMatchObject({ virtualMicrophoneInstalled: false, virtualMicrophoneInstallMessage: VIRTUAL_MICROPHONE_CHECK_FAILED });
  });

  it.each([
    ['the backend says no while the shell says yes', async () => true, false, false],
    ['the backend says yes while the shell says no', async () => false, true, true],
    ['the backend does not know', async () => false, undefined, false],
  ])('refresh: %s', async (_name, check, backend, expected) => {
    const { ui, mic } = virtualMicrophoneWith({ check, backend });
    expect(await mic.refresh()).toBe(expected);
    expect(ui.get().virtualMicrophoneInstalled).toBe(expected);
  });

  it('a failed app-state refresh fails the refresh but keeps the check result', async () => {
    const { ui, mic } = virtualMicrophoneWith({ check: async () => true, backend: new Error('backend gone') });
    await expect(mic.refresh()).rejects.toThrow('backend gone');
    expect(ui.get().virtualMicrophoneInstalled).toBe(true);
  });

  it('an installer run that finds no device asks for a reboot; a failing one shows its message', async () => {
    const quiet = virtualMicrophoneWith({ check: async () => false, backend: false });
    await quiet.mic.install();
    expect(quiet.ui.get()).toMatchObject({
      virtualMicrophoneInstallLoading: false,
      virtualMicrophoneInstallMessage: WINDOWS.installedWithoutDevice,
    });

    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const failing = virtualMicrophoneWith({ install: async () => Promise.reject(new Error('Installer was not found')) });
    await failing.mic.install();
    expect(failing.ui.get().virtualMicrophoneInstallMessage).toBe('Installer was not found');

    const found = virtualMicrophoneWith({ check: async () => true, backend: true });
    found.ui.set({ virtualMicrophoneInstallMessage: 'stale' });
    await found.mic.install();
    expect(found.ui.get()).toMatchObject({ virtualMicrophoneInstalled: true, virtualMicrophoneInstallMessage: null });
  });
});

describe('setup card', () => {
  const noop = () => undefined;

  it('shows nothing while unknown or installed', () => {
    const { rerender } = render(<VirtualMicrophoneCard installed={null} message={null} installing={false} onInstall={noop} onRefresh={noop} />);
    expect(screen.queryByTestId('setup-card')).not.toBeInTheDocument();
    rerender(<VirtualMicrophoneCard installed={true} message={null} installing={false} onInstall={noop} onRefresh={noop} />);
    expect(screen.queryByTestId('setup-card')).not.toBeInTheDocument();
  });

  it('offers the installer until there is a message, then only Refresh', () => {
    const { rerender } = render(
      <VirtualMicrophoneCard
        installed={false}
        message={null}
        installing={false}
        onInstall={noop}
        onRefresh={noop}
        showVendorCredit
        words={WINDOWS}
      />,
    );
    const card = screen.getByTestId('setup-card');
    expect(card).toHaveTextContent('VB-Cable required for Broadcast');
    expect(card).toHaveTextContent(
      'Tolkaris uses VB-Cable to send translated speech to Zoom, Google Meet, Discord, Teams, and other apps. The VB-Cable installer may ask for administrator approval and a reboot.',
    );
    expect(card).toHaveTextContent(/VB-Cable by VB-Audio · .+ · Donationware/);
    expect(screen.getByRole('button', { name: 'Install VB-Cable' })).toBeEnabled();
    rerender(
      <VirtualMicrophoneCard
        installed={false}
        message={WINDOWS.installedWithoutDevice}
        installing={false}
        onInstall={noop}
        onRefresh={noop}
        showVendorCredit={false}
        words={WINDOWS}
      />,
    );
    expect(screen.getByTestId('setup-card')).toHaveTextContent(
      'VB-Cable installer finished or closed. Reboot if VB-Audio requested it, then click Refresh.',
    );
    expect(screen.getByTestId('setup-card')).not.toHaveTextContent('Donationware');
    expect(screen.queryByRole('button', { name: 'Install VB-Cable' })).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeInTheDocument();
  });
});

// Every place the interface speaks of the virtual microphone, rendered to text for one system.
function virtualMicrophoneTexts(system: SystemName): string {
  const words = virtualMicrophoneWords(system);
  const noop = () => undefined;
  const card = render(
    <VirtualMicrophoneCard installed={false} message={null} installing={false} onInstall={noop} onRefresh={noop} words={words} />,
  );
  const cardText = card.container.textContent ?? '';
  card.unmount();
  const dialog = render(
    <PrepareCallMicrophoneDialog open onOpenChange={noop} starting={false} userId={null} onConfirm={noop} words={words} />,
  );
  const dialogText = screen.getByTestId('prepare-call-dialog').textContent ?? '';
  dialog.unmount();
  const pages = onboardingPages(system).map((page) => `${page.title} ${page.text} ${page.image?.alt ?? ''}`);
  const guide = guideSections(system, false).flatMap((section) => section.items.filter((item) => typeof item === 'string'));
  return [cardText, dialogText, words.installedWithoutDevice, words.installFailed, ...pages, ...guide].join('\n');
}

describe('virtual microphone words', () => {
  it.each<[SystemName, RegExp[], RegExp]>([
    [
      'Linux',
      [
        /Virtual microphone required for Broadcast/,
        /Add Tolkaris Virtual Microphone/,
        /choose Tolkaris Virtual Microphone as the microphone/,
        /Virtual microphone setup/,
        /select Tolkaris Virtual Microphone as the microphone/,
        /Meeting app audio settings with Tolkaris Virtual Microphone selected/,
        /your system's sound settings/,
      ],
      /VB-|VB Audio|Cable|reboot|administrator|installer/i,
    ],
    [
      'Windows',
      [/VB-Cable required for Broadcast/, /Install VB-Cable/, /choose VB-Cable as the microphone/, /VB-Cable setup/],
      /Tolkaris Virtual Microphone/,
    ],
  ])('%s names what its users see', (system, present, absent) => {
    const texts = virtualMicrophoneTexts(system);
    for (const pattern of present) expect(texts).toMatch(pattern);
    expect(texts).not.toMatch(absent);
  });
});

function PrepareCallHarness({ onConfirm }: { onConfirm: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <PrepareCallMicrophoneDialog
        open={open}
        onOpenChange={setOpen}
        starting={false}
        userId="user-1"
        onConfirm={() => {
          setOpen(false);
          onConfirm();
        }}
      />
    </>
  );
}

describe('prepare-call dialog', () => {
  it('clears the tick on every close and stores the choice only on confirm', async () => {
    const user = userEvent.setup();
    const onConfirm = vi.fn();
    render(<PrepareCallHarness onConfirm={onConfirm} />);
    const tick = () => screen.getByRole('checkbox', { name: "Don't show me again" });
    await user.click(tick());
    expect(tick()).toBeChecked();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(window.localStorage.getItem('tolkaris_broadcast_confirm_hidden_v1:user-1')).toBeNull();

    await user.click(screen.getByRole('button', { name: 'reopen' }));
    expect(tick()).not.toBeChecked();
    await user.click(tick());
    await user.click(screen.getByRole('button', { name: 'Confirm and start' }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(window.localStorage.getItem('tolkaris_broadcast_confirm_hidden_v1:user-1')).toBe('true');
  });

  it('disables the tick and both buttons while a start is under way', () => {
    render(<PrepareCallMicrophoneDialog open onOpenChange={() => undefined} starting userId="user-1" onConfirm={() => undefined} />);
    expect(screen.getByRole('checkbox', { name: "Don't show me again" })).toBeDisabled();
    const buttons = within(screen.getByTestId('prepare-call-dialog')).getAllByRole('button');
    expect(buttons).toHaveLength(2);
    for (const button of buttons) expect(button).toBeDisabled();
  });
});
