import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { AppState, CustomVoiceState, SelectOption } from '../api/types';
import { createCustomVoice, deleteCustomVoice } from '../api/endpoints';
import { isInsideShell, native } from '../bridge/native';
import { sleep } from '../lib/timers';
import { useStore } from '../lib/useStore';
import { ListSelector } from '../settings/ListSelector';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Icon } from '../ui/Icon';
import { Spinner } from '../ui/Spinner';
import { showErrorToast, showSuccessToast } from '../ui/toasts';
import { ensureRecordingAccess } from './recordingAccess';
import { readingPassage } from './passages';
import { createVoiceCard, type VoiceCard, type VoiceCardDeps } from './voiceCard';
import { cardView, isVoiceReady } from './voiceState';
import { browserEnv, WebVoiceRecorder } from './webRecorder';

export interface PersonalVoicePanelProps {
  customVoice: CustomVoiceState | null | undefined;
  targetLanguage: string;
  languageOptions: SelectOption[];
  refreshAppState: () => Promise<AppState | null>;
  openCreatorSignal: number;
  deps?: Partial<VoiceCardDeps>;
}

export function defaultVoiceCardDeps(): VoiceCardDeps {
  return {
    insideShell: isInsideShell,
    ensureMicrophoneAccess: ensureRecordingAccess,
    startNative: () => native.startVoiceSampleRecording(),
    stopNative: () => native.stopVoiceSampleRecording(),
    createWebRecorder: (onTrackEnded) => new WebVoiceRecorder(browserEnv(), onTrackEnded),
    upload: (input) => createCustomVoice(input),
    remove: () => deleteCustomVoice(),
    notifySuccess: showSuccessToast,
    notifyError: showErrorToast,
    createUrl: (blob) => URL.createObjectURL(blob),
    revokeUrl: (url) => URL.revokeObjectURL(url),
    wait: sleep,
  };
}

function useVoiceCard(props: PersonalVoicePanelProps): VoiceCard {
  const [card] = useState(() =>
    createVoiceCard(
      { ...defaultVoiceCardDeps(), ...props.deps },
      { customVoice: props.customVoice, targetLanguage: props.targetLanguage, refreshAppState: props.refreshAppState },
    ),
  );
  useEffect(() => () => card.dispose(), [card]);
  const { customVoice, targetLanguage, refreshAppState } = props;
  // After render: a changed target language updates the card's own store, which other parts render from.
  useEffect(() => {
    card.setProps({ customVoice, targetLanguage, refreshAppState });
  }, [card, customVoice, targetLanguage, refreshAppState]);
  return card;
}

export function PersonalVoicePanel(props: PersonalVoicePanelProps) {
  const card = useVoiceCard(props);
  const state = useStore(card.store);
  const voice = state.override ?? props.customVoice ?? null;
  const view = cardView(voice);
  const ready = isVoiceReady(voice);

  const lastSignal = useRef(props.openCreatorSignal);
  useEffect(() => {
    if (props.openCreatorSignal === lastSignal.current) return;
    lastSignal.current = props.openCreatorSignal;
    card.openFromSignal(props.openCreatorSignal);
  }, [card, props.openCreatorSignal]);

  return (
    <div className="voice-panel" data-testid="personal-voice">
      {view === 'ready' ? (
        <div className="voice-box">
          <span className="voice-title">Voice created</span>
          <span className="voice-actions">
            <Button
              variant="secondary"
              className="btn-icon-small"
              aria-label="Delete personal voice"
              disabled={state.busy}
              onClick={() => card.setDeleteOpen(true)}
            >
              <Icon src="/icons/remove_voice.svg" size={20} />
            </Button>
            <Button
              variant="secondary"
              className="btn-icon-small"
              aria-label="Replace personal voice"
              disabled={state.busy}
              onClick={() => card.openCreator()}
            >
              <Icon src="/icons/create_edit_personal_voice.svg" size={20} />
            </Button>
          </span>
        </div>
      ) : null}
      {view === 'checking' ? (
        <div className="voice-box" role="status">
          <span className="voice-text">
            <span className="voice-title">Checking personal voice</span>
            <span className="secondary-text">Tolkaris is confirming your voice</span>
          </span>
          <Spinner label="Checking personal voice" />
        </div>
      ) : null}
      {view === 'create' ? (
        <Button variant="plain" className="voice-create" disabled={state.busy} onClick={() => card.openCreator()}>
          <Icon src="/icons/create_edit_personal_voice.svg" size={24} />
          <span className="voice-text">
            <span className="voice-title">Create your personal voice</span>
            <span className="secondary-text">Record a short sample to start translations</span>
          </span>
        </Button>
      ) : null}
      {state.error ? (
        <div className="field-error" data-testid="personal-voice-error">
          {state.error}
        </div>
      ) : null}
      <CreatorDialog card={card} ready={ready} languageOptions={props.languageOptions} />
      <Dialog
        open={state.deleteOpen}
        onOpenChange={(open) => card.setDeleteOpen(open)}
        dismissible={!state.busy}
        showClose={!state.busy}
        title="Delete personal voice?"
        description="This removes your saved personal voice and cannot be undone. You can record a new sample later."
        testId="delete-voice-dialog"
        footer={
          <>
            <Button variant="secondary" disabled={state.busy} onClick={() => card.setDeleteOpen(false)}>
              Cancel
            </Button>
            <Button variant="danger" disabled={state.busy} aria-label="Delete voice" onClick={() => void card.deleteVoice()}>
              {state.busy ? <Spinner label="Deleting voice" /> : 'Delete voice'}
            </Button>
          </>
        }
      />
    </div>
  );
}

const STEP_NUMBER = { intro: 1, record: 2, review: 3 } as const;

function CreatorDialog({ card, ready, languageOptions }: { card: VoiceCard; ready: boolean; languageOptions: SelectOption[] }) {
  const state = useStore(card.store);
  const step = state.step === 'review' && (!state.sample || state.recording) ? 'record' : state.step;
  const languageSelector = (
    <ListSelector
      label="Voice sample language:"
      value={state.language}
      options={languageOptions}
      onChange={(value) => card.setLanguage(value)}
      disabled={state.busy || state.preparing}
      testId="voice-sample-language"
    />
  );

  let body: ReactNode = null;
  let action: ReactNode = null;
  if (step === 'intro') {
    body = (
      <>
        <p className="dialog-text">
          Choose the language people will hear in translation. You can also record in your own language.
        </p>
        {languageSelector}
      </>
    );
    action = (
      <Button variant="primary" disabled={state.busy || state.preparing} onClick={() => card.goToRecord()}>
        Continue
      </Button>
    );
  } else if (step === 'record') {
    body = (
      <>
        <p className="dialog-text">Record up to 10 seconds. Read the text aloud.</p>
        {state.countdown !== null ? (
          <div className="voice-status-box" data-testid="voice-countdown">
            <span className="field-label">Get ready:</span>
            <span className="voice-big">{state.countdown}</span>
          </div>
        ) : state.recording ? (
          <div className="voice-status-box voice-recording" data-testid="voice-recording">
            <span className="field-label">Recording:</span>
            <span className="voice-big">{state.secondsLeft}s left</span>
          </div>
        ) : (
          languageSelector
        )}
        <div className="field">
          <span className="field-label">Reading text:</span>
          <div className="voice-passage" tabIndex={0} data-testid="voice-passage">
            {readingPassage(state.language).split('\n\n').map((paragraph, index) => (
              <p key={index}>{paragraph}</p>
            ))}
          </div>
        </div>
      </>
    );
    action = state.recording ? (
      <Button variant="primary" disabled={state.preparing} onClick={() => void card.finishRecording()}>
        Finish recording
      </Button>
    ) : (
      <Button
        variant="primary"
        disabled={state.busy || state.preparing}
        aria-busy={state.preparing || undefined}
        onClick={() => void card.startRecording()}
      >
        {state.countdown !== null ? `Starting in ${state.countdown}` : state.preparing ? <Spinner label="Preparing" /> : 'Start recording'}
      </Button>
    );
  } else if (state.sample) {
    body = (
      <>
        <p className="dialog-text">Listen to the sample before saving.</p>
        <div className="voice-review-row">
          <span className="field-label">Voice sample recorded:</span>
          <Button variant="link" disabled={state.busy} onClick={() => card.recordAgain()}>
            Record again
          </Button>
        </div>
        <audio className="voice-audio" controls src={state.sample.url} data-testid="voice-sample-player" />
      </>
    );
    action = (
      <Button variant="primary" disabled={state.busy} onClick={() => void card.save()} aria-label={ready ? 'Save new voice' : 'Save voice'}>
        {state.busy ? <Spinner label="Saving voice" /> : ready ? 'Save new voice' : 'Save voice'}
      </Button>
    );
  }

  return (
    <Dialog
      open={state.creatorOpen}
      onOpenChange={(open) => {
        if (!open && !state.busy) card.cancel();
      }}
      dismissible={!state.busy}
      showClose={!state.busy}
      eyebrow={`Step ${STEP_NUMBER[step]} of 3`}
      title={ready ? 'Replace personal voice' : 'Create personal voice'}
      testId="voice-creator"
      footer={
        <>
          <Button variant="secondary" disabled={state.busy} onClick={() => card.cancel()}>
            Cancel
          </Button>
          {action}
        </>
      }
    >
      {body}
    </Dialog>
  );
}
