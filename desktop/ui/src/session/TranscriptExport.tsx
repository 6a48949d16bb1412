import { useState, type HTMLAttributes } from 'react';
import { exportTranscript, type TranscriptFormat } from './transcriptExport';
import { Button } from '../ui/Button';

export type TranscriptExportProps = HTMLAttributes<HTMLDivElement>;

const DONE_TEXT = { saved: 'Transcript saved', downloaded: 'Transcript downloaded', cancelled: '' } as const;

// Two quiet buttons that export the session's whole log: plain text or subtitles.
export function TranscriptExport({ className, ...props }: TranscriptExportProps) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const run = async (format: TranscriptFormat) => {
    setBusy(true);
    setMessage('');
    try {
      setMessage(DONE_TEXT[await exportTranscript(format)]);
    } catch (error) {
      setMessage(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className={['transcript-export', className].filter(Boolean).join(' ')} data-testid="transcript-export" {...props}>
      <span className="field-label">Transcript</span>
      <Button variant="link" disabled={busy} onClick={() => void run('txt')}>
        Save as text
      </Button>
      <Button variant="link" disabled={busy} onClick={() => void run('srt')}>
        Save as subtitles
      </Button>
      {message ? (
        <span className="transcript-export-message" role="status">
          {message}
        </span>
      ) : null}
    </div>
  );
}
